/*
 * Splits an address from the outside in: scheme, then target, then user info, then host and port.
 * The order matters, because each step cuts its part off the text that the next one searches.
 * Authority does the reverse for host and port.
 */
#include "logger/sentry/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace verdane::sentry {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char may hold.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// from_chars stops at the first character that is no digit, so comparing `end` refuses "80a".
// Overflow is reported through `ec`, and "-1" and "70000" fail the range.
bool ValidPort(std::string_view port) {
  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  return ec == std::errc{} && end == port.data() + port.size() && port.front() != '+' &&
         number >= 1 && number <= 65535;
}

}  // namespace

// Restores the brackets that ParseUrl removed: host "::1" with port "8080" gives "[::1]:8080".
std::string Url::Authority(std::string_view portText) const {
  const bool bracket = IsIpv6Literal();
  return fmt::format("{}{}{}{}{}", bracket ? "[" : "", host, bracket ? "]" : "",
                     portText.empty() ? "" : ":", portText);
}

Result<Url> ParseUrl(std::string_view text, std::string_view defaultScheme) {
  Url url;
  std::string_view rest = text;
  if (const auto schemeEnd = text.find("://"); schemeEnd != std::string_view::npos) {
    url.scheme = Lower(text.substr(0, schemeEnd));
    rest = text.substr(schemeEnd + 3);
  } else {
    url.scheme = std::string(defaultScheme);
  }
  // The host part ends at whichever comes first, so "host?a=1" works without a slash.
  const auto targetStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, targetStart);
  std::string_view target =
      targetStart == std::string_view::npos ? std::string_view{} : rest.substr(targetStart);
  // Drops the fragment; without a '#', find returns npos and substr keeps everything.
  target = target.substr(0, target.find('#'));
  url.target = std::string(target);
  // "?a=1" becomes "/?a=1" and an empty target "/".
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, 1, '/');

  // The last '@' separates, so "u:p@q@host" keeps "u:p@q" as user info. The target is already cut
  // off, so an '@' in the path is not mistaken for it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // Handled apart because the colons inside an IPv6 literal do not start a port.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("malformed host in URL"));
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Fail(Error::New("malformed host in URL"));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // Also catches an unbracketed "::1", whose first colon leaves nothing before it.
  if (url.host.empty()) return Fail(Error::New("URL names no host"));
  // Control characters or spaces would end up in a request line or header.
  if (std::any_of(url.host.begin(), url.host.end(),
                  [](unsigned char c) { return c <= ' ' || c == 0x7f; }) ||
      std::any_of(url.target.begin(), url.target.end(),
                  [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return Fail(Error::New("malformed URL"));
  }
  // "host:" passes as naming no port.
  if (!port.empty() && !ValidPort(port)) return Fail(Error::New("invalid port in URL"));
  url.port = std::string(port);
  return url;
}

}  // namespace verdane::sentry
