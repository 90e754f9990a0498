#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/claims.hpp"
#include "auth/errors.hpp"
#include "auth/secret_manager.hpp"
#include "errors/error.hpp"
#include "http/handler.hpp"

namespace verdane::auth {

// Issues and verifies the bearer tokens of the HTTP API and tests the API key. Immutable once
// built: any number of requests use it at once, each on its own snapshot of the secrets.
class Authenticator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Authenticator(std::shared_ptr<SecretManager> secretManager, std::string apiKey, Clock now);

  // A token for the two values, signed with the current secret, expiring 24 hours from now.
  Result<std::string> GenerateToken(std::string_view username, std::string_view sitePath) const;
  // The same token appended to `out`, which is left as it was on failure.
  Status AppendToken(std::string& out, std::string_view username, std::string_view sitePath) const;

  // The claims of the request's bearer token, tried under the current and then the old secret.
  // The failure's text is what the caller is told.
  Result<Claims> ValidateRequest(const http::Request& request) const;
  // The same claims without a copy: those of a token this thread remembers are shared with it.
  Result<std::shared_ptr<const Claims>> ValidateRequestShared(const http::Request& request) const;

  // True exactly when an API key is configured and `key` is that key.
  bool ValidateAPIKey(std::string_view key) const;

  // The authentication filter: answers 401 in plain text with the failure's text, or hands the
  // request on with its claims in the context. The Authenticator must outlive the handler, and
  // the handler every request it serves.
  http::Handler Middleware(http::Handler next) const;

 private:
  Result<std::string_view> extractToken(const http::Request& request) const;
  Result<Claims> validateTokenWithSecret(std::string_view token, const HmacKey& secret) const;

  std::shared_ptr<SecretManager> secretManager_;
  std::string apiKey_;
  Clock now_;
};

std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<SecretManager> secretManager,
                                                std::string apiKey);

// The same with another clock, for tests of expiry.
std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<SecretManager> secretManager,
                                                std::string apiKey, Authenticator::Clock now);

}  // namespace verdane::auth
