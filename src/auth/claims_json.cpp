/*
 * Turns token claims into compact JSON and back. The writers share small append helpers that pass
 * one `first` flag along, so a member left out leaves no stray comma. Reading tries a single pass
 * over the text first and hands the whole text to the general member-list reader as soon as that
 * pass meets a form it does not take. Error messages therefore come from the general reader alone.
 * In both readers null counts as success and leaves the field as it stands, and a failure discards
 * the claims gathered so far.
 */
#include "auth/claims_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "json/plain_scanner.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace verdane::auth {

namespace {

// Each member is preceded by "{" or ",": whether one was written already is `first`'s to say,
// since `out` may hold text before the payload.
void AppendName(std::string& out, bool& first, std::string_view name) {
  out.push_back(first ? '{' : ',');
  first = false;
  out.push_back('"');
  // The name goes in unescaped, so it has to be one that needs no JSON escaping; the callers here
  // pass plain literals.
  out += name;
  out += "\":";
}

void AppendTextMember(std::string& out, bool& first, std::string_view name,
                      std::string_view value) {
  // An empty text is left out, so after a round trip it cannot be told from one that was never
  // set.
  if (value.empty()) return;
  AppendName(out, first, name);
  json::AppendString(out, value);
}

void AppendInstantMember(std::string& out, bool& first, std::string_view name,
                         const std::optional<std::int64_t>& value) {
  if (!value) return;
  AppendName(out, first, name);
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, *value).ptr;
  out.append(digits, end);
}

void AppendEnd(std::string& out, bool first) {
  // With no member written the opening brace is still owed; empty claims come out as {}.
  if (first) out.push_back('{');
  out.push_back('}');
}

Error WrongType(std::string_view field, std::string_view expected) {
  return Error::New(fmt::format("claim \"{}\" is not {}", field, expected));
}

// Whole seconds, rounded towards the past; values beyond the 64-bit range saturate, so a far
// future stays in the future and a far past stays in the past.
std::int64_t WholeSeconds(double seconds) {
  // Floor and a plain cast differ below zero: -1.5 becomes -2 here, where a cast would give -1.
  // For 1.9 both give 1.
  double floored = std::floor(seconds);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The two tests are not symmetric because 2^63 itself does not fit the integer type while -2^63
  // does. They must come before the cast, which is undefined for a value out of range.
  if (floored >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (floored < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(floored);
}

Status DecodeInstant(std::string_view field, const json::Value& value,
                     std::optional<std::int64_t>& out) {
  // Null is a success that does not touch `out`, so a value stored earlier would stay.
  if (value.IsNull()) return {};
  if (!value.IsNumber()) return Fail(WrongType(field, "a number"));
  out = WholeSeconds(value.AsNumber());
  return {};
}

Status DecodeAudience(const json::Value& value, std::vector<std::string>& out) {
  if (value.IsNull()) return {};
  if (value.IsString()) {
    out = {value.AsString()};
    return {};
  }
  if (!value.IsArray()) return Fail(WrongType("aud", "a text or a list of texts"));
  // Elements are gathered aside and moved over at the end, so a list with one wrong element
  // changes nothing in `out`.
  std::vector<std::string> list;
  for (const json::Value& element : value.AsArray()) {
    if (!element.IsString()) return Fail(WrongType("aud", "a text or a list of texts"));
    list.push_back(element.AsString());
  }
  out = std::move(list);
  return {};
}

Status DecodeTextInto(std::string_view field, const json::Value& value, std::string& out) {
  // An optional still empty after success means there was no text to take, and `out` then keeps
  // its value.
  std::optional<std::string> decoded;
  if (auto status = json::DecodeText(field, value, decoded); !status) return status;
  if (decoded) out = std::move(*decoded);
  return {};
}

}  // namespace

std::string EncodeClaims(const Claims& claims) {
  std::string out;
  AppendClaims(out, claims);
  return out;
}

// The order of the calls is the order of the members in the payload. `first` starts afresh here,
// so text already in `out` does not affect the commas.
void AppendClaims(std::string& out, const Claims& claims) {
  bool first = true;
  AppendTextMember(out, first, "iss", claims.Issuer);
  AppendTextMember(out, first, "sub", claims.Subject);
  // One audience is still written as a list, ["a"], which both readers accept beside the bare
  // text. Only an empty list is left out; an empty text inside a list is written as "".
  if (!claims.Audience.empty()) {
    AppendName(out, first, "aud");
    out.push_back('[');
    for (std::size_t i = 0; i < claims.Audience.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, claims.Audience[i]);
    }
    out.push_back(']');
  }
  AppendInstantMember(out, first, "exp", claims.ExpiresAt);
  AppendInstantMember(out, first, "nbf", claims.NotBefore);
  AppendInstantMember(out, first, "iat", claims.IssuedAt);
  AppendTextMember(out, first, "jti", claims.ID);
  AppendTextMember(out, first, "username", claims.Username);
  AppendTextMember(out, first, "site_path", claims.SitePath);
  AppendEnd(out, first);
}

void AppendClaims(std::string& out, const IssuedClaims& claims) {
  bool first = true;
  // ExpiresAt is a plain integer and turns into a set optional, so "exp" is written even when it
  // is 0. With 5, "bob" and an empty path the result is {"exp":5,"username":"bob"}.
  AppendInstantMember(out, first, "exp", claims.ExpiresAt);
  AppendTextMember(out, first, "username", claims.Username);
  AppendTextMember(out, first, "site_path", claims.SitePath);
  AppendEnd(out, first);
}

Result<Claims> DecodeClaimsGenerally(std::string_view text) {
  static constexpr std::string_view kFields[] = {"iss", "sub", "aud",      "exp",      "nbf",
                                                 "iat", "jti", "username", "site_path"};
  auto members = json::ReadRecordExactly(text, kFields);
  if (!members) return Fail(members.error());
  Claims claims;
  // Success without a member list is the null payload, which reads as claims with nothing set.
  if (!*members) return claims;
  for (const auto& [name, value] : **members) {
    // The default status is success, so a member whose name matches none of the branches is passed
    // over.
    Status decoded;
    if (json::MemberNameMatches(name, "iss")) {
      decoded = DecodeTextInto("iss", value, claims.Issuer);
    } else if (json::MemberNameMatches(name, "sub")) {
      decoded = DecodeTextInto("sub", value, claims.Subject);
    } else if (json::MemberNameMatches(name, "aud")) {
      decoded = DecodeAudience(value, claims.Audience);
    } else if (json::MemberNameMatches(name, "exp")) {
      decoded = DecodeInstant("exp", value, claims.ExpiresAt);
    } else if (json::MemberNameMatches(name, "nbf")) {
      decoded = DecodeInstant("nbf", value, claims.NotBefore);
    } else if (json::MemberNameMatches(name, "iat")) {
      decoded = DecodeInstant("iat", value, claims.IssuedAt);
    } else if (json::MemberNameMatches(name, "jti")) {
      decoded = DecodeTextInto("jti", value, claims.ID);
    } else if (json::MemberNameMatches(name, "username")) {
      decoded = DecodeTextInto("username", value, claims.Username);
    } else if (json::MemberNameMatches(name, "site_path")) {
      decoded = DecodeTextInto("site_path", value, claims.SitePath);
    }
    if (!decoded) return Fail(decoded.error());
  }
  return claims;
}

namespace {

// The payloads this system issues, and most others, in one pass over the text without building
// a member list: an object of members named exactly as a field, with texts of plain printable
// ASCII, integer instants of at most 15 digits, "aud" as a text or a list of such texts, and
// null. Anything else (escapes, other bytes, fractions, exponents, other names or letter cases,
// a syntax error) is left to the general reader, so that every result and every failure stays
// what it gives; std::nullopt then.
class PlainClaimsReader {
 public:
  explicit PlainClaimsReader(std::string_view text) : scan_(text) {}

  std::optional<Claims> Read() {
    Claims claims;
    if (!scan_.Members([&](std::string_view name) { return Member(name, claims); })) {
      return std::nullopt;
    }
    // Space after the object is allowed. Other text there makes this pass give up, and the general
    // reader then decides what to report.
    scan_.SkipSpace();
    if (!scan_.AtEnd()) return std::nullopt;
    return claims;
  }

 private:
  bool TextValue(std::string& out) {
    if (scan_.TakeWord("null")) return true;
    std::string_view text;
    if (!scan_.PlainText(text)) return false;
    out.assign(text);
    return true;
  }

  // Whole seconds, read as the general reader reads them.
  bool InstantValue(std::optional<std::int64_t>& out) {
    if (scan_.TakeWord("null")) return true;
    std::int64_t magnitude = 0;
    bool negative = false;
    if (!scan_.Integer(magnitude, negative)) return false;
    // At most 15 digits means the negation cannot overflow. It also keeps the value below 2^53,
    // where the general reader's route through a double is exact, so both readers give the same
    // instant.
    out = negative ? -magnitude : magnitude;
    return true;
  }

  bool AudienceValue(std::vector<std::string>& out) {
    if (scan_.TakeWord("null")) return true;
    std::string_view text;
    if (scan_.Sees('"')) {
      if (!scan_.PlainText(text)) return false;
      // A lone text becomes a list of one and replaces what was there, as in DecodeAudience.
      out.assign(1, std::string(text));
      return true;
    }
    std::vector<std::string> list;
    const bool read = scan_.Elements([&] {
      if (!scan_.PlainText(text)) return false;
      // `text` is reused for each element, so its characters are copied into the list before the
      // next one is read.
      list.emplace_back(text);
      return true;
    });
    if (!read) return false;
    out = std::move(list);
    return true;
  }

  // Returns false both for a value it cannot take and for a name it does not know, and either ends
  // the whole pass. Unknown names cannot simply be skipped here, because the general reader may
  // still match them to a field. The three members of an issued token are tested first.
  bool Member(std::string_view name, Claims& claims) {
    if (name == "exp") return InstantValue(claims.ExpiresAt);
    if (name == "username") return TextValue(claims.Username);
    if (name == "site_path") return TextValue(claims.SitePath);
    if (name == "iat") return InstantValue(claims.IssuedAt);
    if (name == "nbf") return InstantValue(claims.NotBefore);
    if (name == "iss") return TextValue(claims.Issuer);
    if (name == "sub") return TextValue(claims.Subject);
    if (name == "aud") return AudienceValue(claims.Audience);
    if (name == "jti") return TextValue(claims.ID);
    return false;
  }

  json::PlainScanner scan_;
};

}  // namespace

Result<Claims> DecodeClaims(std::string_view text) {
  // Nothing from a failed first pass is carried over: the general reader starts again from the
  // beginning of the text.
  if (auto claims = PlainClaimsReader(text).Read()) return std::move(*claims);
  return DecodeClaimsGenerally(text);
}

}  // namespace verdane::auth
