#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "logger/sentry/url.hpp"

namespace verdane::sentry {

// Returns an environment variable's value, or nullptr when it is not set.
using Environment = std::function<const char*(const char*)>;

// The proxy that carries a request to `target`, chosen from the environment the way the common
// command-line tools choose it: https_proxy / HTTPS_PROXY for https, http_proxy (never the
// upper-case form, which a web server's CGI environment can set from a request header) for http,
// then all_proxy / ALL_PROXY; none when no_proxy / NO_PROXY names the host. Only http proxies
// are supported; any other kind fails, so that an event never bypasses a configured proxy.
Result<std::optional<Url>> ProxyFor(const Url& target, const Environment& environment);

// Whether a no_proxy list (comma-separated host names, domain suffixes, IP addresses, CIDR
// ranges, or "*") exempts `host` from the proxy.
bool BypassesProxy(std::string_view host, std::string_view noProxy);

// The Proxy-Authorization value for the proxy's user information, or empty when it has none.
std::string ProxyAuthorization(const Url& proxy);

}  // namespace verdane::sentry
