/*
 * Signs and verifies tokens made of three base64url parts joined by dots: header, claims and
 * signature. Signing appends header and claims to the caller's string, computes the HMAC over
 * exactly that stretch and appends it as the third part. Verifying splits the text, decodes header
 * and claims, picks the hash from the header's algorithm, compares signatures and checks the times
 * last. The order of these steps decides which error a caller sees, and claims are returned only
 * when every step has held.
 */
#include "auth/jwt.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "auth/base64url.hpp"
#include "auth/claims_json.hpp"
#include "auth/hmac.hpp"
#include "json/reader.hpp"
#include "runtime/thread_budget.hpp"
#include "runtime/thread_state.hpp"

namespace verdane::auth::jwt {

const Error ErrTokenMalformed = Error::New("token is malformed");
const Error ErrTokenUnverifiable = Error::New("token is unverifiable");
const Error ErrTokenSignatureInvalid = Error::New("token signature is invalid");
const Error ErrTokenInvalidClaims = Error::New("token has invalid claims");
// Takes the place of ErrTokenInvalidClaims as the wrapped error when a token has expired, so
// callers can tell expiry from a token that is merely early.
const Error ErrClaimExpired = Error::New("token is expired");

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: every issued token starts with it.
constexpr std::string_view kHS256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
constexpr std::size_t kSHA256Size = 32;

// Every algorithm name a token header may carry without being unknown; only the HMAC ones can
// be verified with a shared secret.
constexpr std::array<std::string_view, 14> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// An empty result covers "none" and the public-key algorithms alike, and Verify refuses the token
// on it.
std::optional<HmacHash> HmacFor(std::string_view alg) {
  if (alg == "HS256") return HmacHash::SHA256;
  if (alg == "HS384") return HmacHash::SHA384;
  if (alg == "HS512") return HmacHash::SHA512;
  return std::nullopt;
}

bool IsKnownAlgorithm(std::string_view alg) {
  for (std::string_view known : kKnownAlgorithms) {
    if (alg == known) return true;
  }
  return false;
}

Error Refuse(const Error& category, std::string_view detail) {
  return Error::WithDetail(category, detail);
}

// Only the cause's text goes into the new error; the category is what callers can test for.
Error Refuse(const Error& category, std::string_view detail, const Error& cause) {
  return Error::WithDetail(category, fmt::format("{}: {}", detail, cause.Text()));
}

// The header's "alg" when it is a text; the last occurrence of the exact name counts.
std::optional<std::string> AlgorithmOf(const std::optional<json::Members>& header) {
  std::optional<std::string> alg;
  if (!header) return alg;
  for (const auto& [name, value] : *header) {
    if (name != "alg") continue;
    // A later "alg" that is not a text clears an earlier one, so the header then counts as having
    // no algorithm.
    alg = value.IsString() ? std::optional<std::string>(value.AsString()) : std::nullopt;
  }
  return alg;
}

// Whole seconds since the epoch, rounded towards the past: "before exp" for a fractional now
// is then the same test as for whole seconds.
std::int64_t FlooredSeconds(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// The payload's JSON text, kept in the thread's state from one token to the next so that
// writing it allocates nothing; one grown past kKeptTokenPayloadBytes is not kept.
struct KeptPayload {
  std::string text;
};

template <typename AnyClaims>
Status AppendSigned(std::string& out, const AnyClaims& claims, const HmacKey& key) {
  std::string& payload = runtime::ThreadState::Current().Get<KeptPayload>().text;
  // The string still holds the thread's previous payload; clearing it keeps the capacity for
  // reuse.
  payload.clear();
  AppendClaims(payload, claims);
  // `out` may already hold other text, so the token's beginning is remembered for signing and for
  // undoing.
  const std::size_t start = out.size();
  // Reserves the finished length at once. A 60-byte payload encodes to (60 * 4 + 2) / 3 = 80
  // characters and the 32-byte digest to 43, so the token takes 36 + 1 + 80 + 1 + 43 = 161.
  out.reserve(start + kHS256Header.size() + 1 + EncodedSize(payload.size()) + 1 +
              EncodedSize(kSHA256Size));
  out.append(kHS256Header).push_back('.');
  AppendBase64URL(out, payload);
  // The payload is already encoded into `out`, so an oversized buffer can be released here, before
  // signing has a chance to return early.
  if (payload.capacity() > runtime::kKeptTokenPayloadBytes) {
    payload.clear();
    payload.shrink_to_fit();
  }
  // Signs header, dot and claims as they stand in `out`. The view points into that string, so
  // nothing may be appended until the digest is back.
  auto signature = key.Compute(HmacHash::SHA256, std::string_view(out).substr(start));
  if (!signature) {
    // On failure the caller gets its string back with the text it held before.
    out.resize(start);
    return Fail(signature.error());
  }
  out.push_back('.');
  AppendBase64URL(out, signature->View());
  return {};
}

// A token part's decoded bytes: on the stack for the usual sizes, on the heap past them.
template <std::size_t kStackBytes>
class DecodedPart {
 public:
  DecodedPart() = default;
  // Copying is ruled out because `view_` may point into the object's own `stack_`, and a copy
  // would still refer to the original.
  DecodedPart(const DecodedPart&) = delete;
  DecodedPart& operator=(const DecodedPart&) = delete;

  Status Decode(std::string_view part) {
    char* out = stack_.data();
    // The choice goes by the upper bound, since the exact length is known only after decoding.
    if (DecodedSizeBound(part) > stack_.size()) {
      heap_.resize(DecodedSizeBound(part));
      out = heap_.data();
    }
    auto length = DecodeBase64URL(part, out);
    if (!length) return Fail(length.error());
    view_ = std::string_view(out, *length);
    return {};
  }

  std::string_view View() const { return view_; }

 private:
  std::array<char, kStackBytes> stack_;
  std::string heap_;
  std::string_view view_;
};

// A token is expired from its exp second on and valid from its nbf second on: at 100, exp 100 is
// refused and nbf 100 accepted. With exp 100, nbf 200 and now 150 both faults are named in the
// text, and the error wraps ErrClaimExpired.
Status CheckTimes(const Claims& claims, std::chrono::system_clock::time_point now) {
  const std::int64_t seconds = FlooredSeconds(now);
  const bool expired = claims.ExpiresAt && seconds >= *claims.ExpiresAt;
  const bool early = claims.NotBefore && seconds < *claims.NotBefore;
  if (!expired && !early) return {};
  std::string detail;
  if (expired) detail = ErrClaimExpired.Text();
  if (early) detail += expired ? ", token is not valid yet" : "token is not valid yet";
  const std::string text = fmt::format("{}: {}", ErrTokenInvalidClaims.Text(), detail);
  return Fail(expired ? Error::Wrap(ErrClaimExpired, text)
                      : Error::Wrap(ErrTokenInvalidClaims, text));
}

}  // namespace

Result<std::string> SignHS256(const Claims& claims, std::string_view secret) {
  // The key is set up for each of its hashes and wiped again within this one call, so signing many
  // tokens is cheaper with a kept HmacKey.
  return SignHS256(claims, HmacKey(secret));
}

Result<std::string> SignHS256(const Claims& claims, const HmacKey& key) {
  std::string token;
  if (auto status = AppendSigned(token, claims, key); !status) return Fail(status.error());
  return token;
}

Status AppendSignedHS256(std::string& out, const IssuedClaims& claims, const HmacKey& key) {
  return AppendSigned(out, claims, key);
}

// Repeats only the time check of Verify, for claims whose signature has been checked before; it
// says nothing about the signature.
bool TimesHold(const Claims& claims, std::chrono::system_clock::time_point now) {
  return CheckTimes(claims, now).has_value();
}

Result<Claims> Verify(std::string_view token, std::string_view secret,
                      std::chrono::system_clock::time_point now) {
  return Verify(token, HmacKey(secret), now);
}

Result<Claims> Verify(std::string_view token, const HmacKey& key,
                      std::chrono::system_clock::time_point now) {
  const auto firstDot = token.find('.');
  // A missing first dot is carried on as npos, so one test below covers both dots. Exactly two are
  // required: "a.b" and "a.b.c.d" are refused, while empty parts get past this point.
  const auto secondDot =
      firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return Fail(Refuse(ErrTokenMalformed, "token contains an invalid number of segments"));
  }
  const std::string_view headerPart = token.substr(0, firstDot);
  const std::string_view claimsPart = token.substr(firstDot + 1, secondDot - firstDot - 1);
  const std::string_view signaturePart = token.substr(secondDot + 1);
  // The signature is checked over the text as received, not over a fresh encoding of the decoded
  // parts.
  const std::string_view signedText = token.substr(0, secondDot);

  std::optional<std::string> alg;
  if (headerPart == kHS256Header) {
    // The header every issued token carries: known to decode to {"alg":"HS256","typ":"JWT"}.
    alg = "HS256";
  } else {
    auto headerBytes = DecodeBase64URL(headerPart);
    if (!headerBytes) {
      return Fail(Refuse(ErrTokenMalformed, "could not base64 decode header", headerBytes.error()));
    }
    auto header = json::ReadRecordExactly(*headerBytes);
    if (!header) {
      return Fail(Refuse(ErrTokenMalformed, "could not JSON decode header", header.error()));
    }
    alg = AlgorithmOf(*header);
  }
  DecodedPart<512> claimsBytes;
  if (auto decoded = claimsBytes.Decode(claimsPart); !decoded) {
    return Fail(Refuse(ErrTokenMalformed, "could not base64 decode claim", decoded.error()));
  }
  // The claims are parsed before the signature is checked, so a broken payload is reported as
  // malformed. Until the comparison below succeeds they are unproven and must not be used.
  auto claims = DecodeClaims(claimsBytes.View());
  if (!claims) {
    return Fail(Refuse(ErrTokenMalformed, "could not JSON decode claim", claims.error()));
  }

  if (!alg) return Fail(Refuse(ErrTokenUnverifiable, "signing method (alg) is unspecified"));
  if (!IsKnownAlgorithm(*alg)) {
    return Fail(Refuse(ErrTokenUnverifiable, "signing method (alg) is unavailable"));
  }
  // The longest HMAC here has 64 bytes. A longer signature is still decoded, on the heap if need
  // be, and then fails on its length.
  DecodedPart<128> signatureBytes;
  if (auto decoded = signatureBytes.Decode(signaturePart); !decoded) {
    return Fail(Refuse(ErrTokenMalformed, "could not base64 decode signature", decoded.error()));
  }
  // A shared secret can only verify an HMAC: accepting any other algorithm here would let a
  // token choose how it is checked.
  const std::optional<HmacHash> hash = HmacFor(*alg);
  if (!hash) {
    return Fail(
        Refuse(ErrTokenUnverifiable,
               fmt::format("error while executing keyfunc: unexpected signing method: {}", *alg)));
  }
  auto expected = key.Compute(*hash, signedText);
  // A digest that could not be computed is refused with the same error as a wrong signature.
  if (!expected || !ConstantTimeEqual(expected->View(), signatureBytes.View())) {
    return Fail(Refuse(ErrTokenSignatureInvalid, "signature is invalid"));
  }
  // Checked after the signature, so only a token signed with this key is ever reported as expired
  // or early.
  if (auto times = CheckTimes(*claims, now); !times) return Fail(times.error());
  return std::move(*claims);
}

}  // namespace verdane::auth::jwt
