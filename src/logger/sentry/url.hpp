#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace verdane::sentry {

// An http or https address taken apart, as the transport and the proxy settings use it.
struct Url {
  std::string scheme;    // lower case
  std::string userInfo;  // "user:password" as written (still percent-encoded), or empty
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // empty when the text names none
  std::string target;    // path and query, "/" at least

  bool IsIpv6Literal() const { return host.find(':') != std::string::npos; }
  // The port to dial: the given one, else `fallback`.
  std::string PortOr(std::string_view fallback) const {
    return port.empty() ? std::string(fallback) : port;
  }
  // "host[:port]" with IPv6 literals bracketed, for Host headers and CONNECT lines.
  std::string Authority(std::string_view port) const;
};

// Reads <scheme>://[userinfo@]host[:port][/target]; text without "://" is taken as being of
// `defaultScheme` (proxy settings are often written as bare "host:port").
Result<Url> ParseUrl(std::string_view text, std::string_view defaultScheme);

}  // namespace verdane::sentry
