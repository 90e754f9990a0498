/*
 * Splits a DSN into its parts and builds the endpoint, the header value and the DSN text from them
 * again. ParseDsn works from left to right: scheme, key, authority, then the path, whose last
 * segment is the project id and whose remainder is the prefix. Each part is checked against a
 * small character set before it is accepted, because the formatting methods insert the parts
 * without escaping. The first violation ends parsing with an error.
 */
#include "logger/sentry/dsn.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace verdane::sentry {

namespace {

Error Invalid(std::string_view why) {
  return Error::New(fmt::format("invalid DSN: {}", why));
}

// The cast matters because the character functions of <cctype> are undefined for negative values.
// Empty text passes, so callers test for emptiness separately.
bool AllOf(std::string_view text, bool (*pred)(unsigned char)) {
  return std::all_of(text.begin(), text.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

bool IsDigit(unsigned char c) {
  return std::isdigit(c) != 0;
}

// Characters that may stand in a key, a host name or a path segment without escaping; anything
// else would change the meaning of the URL or header built from them.
bool IsPlain(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return Fail(Invalid("missing scheme"));
  dsn.scheme = std::string(text.substr(0, schemeEnd));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return Fail(Invalid(fmt::format("unsupported scheme \"{}\"", dsn.scheme)));
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  // Checked on everything after the scheme, so these characters are refused in the key and host as
  // well as in the path.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Fail(Invalid("query and fragment are not allowed"));
  }

  const auto at = rest.find('@');
  // The split is at the first "@"; a second one would land in the host or path and be refused
  // there.
  if (at == std::string_view::npos) return Fail(Invalid("missing public key"));
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  // A legacy secret after the key is accepted and never used.
  user = user.substr(0, user.find(':'));
  if (user.empty()) return Fail(Invalid("empty public key"));
  if (!AllOf(user, IsPlain)) return Fail(Invalid("malformed public key"));
  dsn.publicKey = std::string(user);

  // Without a slash the whole rest is the authority and the path is empty, which later fails as a
  // missing project id.
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  std::string_view port;
  // An IPv6 address contains colons itself, so the port may only be looked for behind the closing
  // bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Invalid("malformed host"));
    dsn.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Fail(Invalid("malformed host"));
      port = after.substr(1);
      if (port.empty()) return Fail(Invalid("empty port"));
    }
    // Checks what is between the brackets: for "[::1]" close is 4, so three characters from index
    // 1 are taken, "::1".
    if (!AllOf(authority.substr(1, close - 1),
               [](unsigned char c) { return std::isxdigit(c) != 0 || c == ':' || c == '.'; })) {
      return Fail(Invalid("malformed host"));
    }
  } else {
    const auto colon = authority.find(':');
    dsn.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Fail(Invalid("empty port"));
    }
    if (!AllOf(dsn.host, IsPlain)) return Fail(Invalid("malformed host"));
  }
  // Needed because the character checks above accept an empty host and empty brackets.
  if (dsn.host.empty() || dsn.host == "[]") return Fail(Invalid("empty host"));
  if (!port.empty()) {
    int number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character it cannot use, so the end must also match: "80x"
    // parses as 80 but is refused.
    if (ec != std::errc{} || end != port.data() + port.size() || !AllOf(port, IsDigit) ||
        number < 1 || number > 65535) {
      return Fail(Invalid("invalid port"));
    }
    // Stored as written, so leading zeros are kept.
    dsn.port = std::string(port);
  }

  while (path.ends_with('/')) path.remove_suffix(1);
  // For "/base/42/" the trailing slash is already gone, so the last slash is at index 5: the
  // project is "42" and the prefix "/base".
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return Fail(Invalid("missing project id"));
  std::string_view project = path.substr(last + 1);
  if (project.empty()) return Fail(Invalid("missing project id"));
  if (!AllOf(project, IsPlain)) return Fail(Invalid("malformed project id"));
  dsn.projectId = std::string(project);
  std::string_view prefix = path.substr(0, last);
  // Walks the prefix one segment at a time. "/a/b" yields "a", then "b"; "/a//b" fails on the
  // empty segment between the slashes.
  for (std::string_view segments = prefix; !segments.empty();) {
    segments.remove_prefix(1);  // the "/" before each segment
    const auto next = segments.find('/');
    const std::string_view segment = segments.substr(0, next);
    if (segment.empty() || !AllOf(segment, IsPlain)) return Fail(Invalid("malformed path"));
    segments = next == std::string_view::npos ? std::string_view{} : segments.substr(next);
  }
  dsn.pathPrefix = std::string(prefix);
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  // The prefix brings its own leading slash: "/base" and project "42" give the path
  // "/base/api/42/envelope/". The colon is written only when there is a port.
  return fmt::format("{}://{}{}{}{}/api/{}/envelope/", scheme, host, port.empty() ? "" : ":", port,
                     pathPrefix, projectId);
}

std::string Dsn::Text() const {
  // Parsing this text again yields the same parts.
  return fmt::format("{}://{}@{}{}{}{}/{}", scheme, publicKey, host, port.empty() ? "" : ":", port,
                     pathPrefix, projectId);
}

std::string Dsn::AuthHeader(std::string_view clientVersion) const {
  return fmt::format("Sentry sentry_version=7, sentry_client=verdane-agent-proxy/{}, sentry_key={}",
                     clientVersion, publicKey);
}

}  // namespace verdane::sentry
