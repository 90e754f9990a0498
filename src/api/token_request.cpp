#include "api/token_request.hpp"

#include "json/plain_scanner.hpp"
#include "json/reader.hpp"

namespace verdane::api {

namespace {

std::string_view ViewOf(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view{};
}

// The usual body: an object of the members named exactly "username" and "site_path", each at
// most once, in either order, with texts of printable ASCII without escapes; whatever follows
// the object is ignored, as the general reader ignores it. Anything else (escapes, other bytes,
// other names or letter cases, a member given twice, null, any other value, a syntax error) is
// std::nullopt, and left to the general reader.
std::optional<TokenRequest> ReadPlainTokenRequest(std::string_view body) {
  json::PlainScanner scan(body);
  TokenRequest request;
  bool haveUsername = false;
  bool haveSitePath = false;
  const bool read = scan.Members([&](std::string_view name) {
    std::string_view text;
    if (!scan.PlainText(text)) return false;
    if (name == "username" && !haveUsername) {
      request.Username = text;
      haveUsername = true;
      return true;
    }
    if (name == "site_path" && !haveSitePath) {
      request.SitePath = text;
      haveSitePath = true;
      return true;
    }
    return false;
  });
  if (!read) return std::nullopt;
  return request;
}

}  // namespace

Result<TokenRequest> ReadTokenRequest(std::string_view body, DecodedTokenTexts& decoded) {
  if (auto request = ReadPlainTokenRequest(body)) return *request;
  return ReadTokenRequestGenerally(body, decoded);
}

Result<TokenRequest> ReadTokenRequestGenerally(std::string_view body, DecodedTokenTexts& decoded) {
  static constexpr std::string_view kFields[] = {"username", "site_path"};
  auto members = json::ReadRecordFirst(body, kFields);
  if (!members) return Fail(members.error());
  if (*members) {
    for (auto& [name, value] : **members) {
      Status status;
      if (json::MemberNameMatches(name, "username")) {
        status = json::DecodeText("username", std::move(value), decoded.Username);
      } else if (json::MemberNameMatches(name, "site_path")) {
        status = json::DecodeText("site_path", std::move(value), decoded.SitePath);
      }
      if (!status) return Fail(status.error());
    }
  }
  return TokenRequest{ViewOf(decoded.Username), ViewOf(decoded.SitePath)};
}

}  // namespace verdane::api
