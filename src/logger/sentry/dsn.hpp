#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace verdane::sentry {

// Where and as whom events are delivered, taken apart from
// <scheme>://<public key>[:<secret>]@<host>[:<port>][/<path prefix>]/<project id>.
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string host;        // IPv6 addresses keep their brackets
  std::string port;        // empty when the DSN names none
  std::string pathPrefix;  // empty, or "/" followed by the prefix without a trailing "/"
  std::string projectId;

  // The endpoint that takes envelopes.
  std::string EnvelopeUrl() const;
  // The DSN again, without any secret part, as the envelope header carries it.
  std::string Text() const;
  // The X-Sentry-Auth header value; `clientVersion` names this program's build.
  std::string AuthHeader(std::string_view clientVersion) const;
};

// Fails with a text that says what is wrong but never repeats the key.
Result<Dsn> ParseDsn(std::string_view text);

}  // namespace verdane::sentry
