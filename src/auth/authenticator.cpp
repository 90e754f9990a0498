#include "auth/authenticator.hpp"

#include <boost/asio/awaitable.hpp>

#include "auth/context.hpp"
#include "auth/hmac.hpp"
#include "auth/jwt.hpp"
#include "auth/verified_tokens.hpp"
#include "http/plain_error.hpp"
#include "logger/logger.hpp"

namespace verdane::auth {

namespace {

constexpr std::chrono::seconds kTokenLifetime{86400};

const Error ErrNoSecrets = Error::New("no signing secret loaded");

// Decides at once and hands back the next stage's awaitable: no coroutine of its own.
boost::asio::awaitable<void> Authenticate(const Authenticator* auth, const http::Handler& next,
                                          http::Request& req, http::Response& res) {
  auto claims = auth->ValidateRequestShared(req);
  if (!claims) {
    // The body is never read: a refused caller gets nothing past this point.
    http::sendPlainError(res, claims.error().Text(), http::beast_http::status::unauthorized);
    return http::Answered();
  }
  req.ctx = WithClaims(req.ctx, std::move(*claims), req.header.get_allocator());
  return next(req, res);
}

}  // namespace

Authenticator::Authenticator(std::shared_ptr<SecretManager> secretManager, std::string apiKey,
                             Clock now)
    : secretManager_(std::move(secretManager)), apiKey_(std::move(apiKey)), now_(std::move(now)) {}

Result<std::string> Authenticator::GenerateToken(std::string_view username,
                                                 std::string_view sitePath) const {
  std::string token;
  if (auto status = AppendToken(token, username, sitePath); !status) return Fail(status.error());
  return token;
}

Status Authenticator::AppendToken(std::string& out, std::string_view username,
                                  std::string_view sitePath) const {
  IssuedClaims claims;
  claims.ExpiresAt =
      std::chrono::floor<std::chrono::seconds>(now_().time_since_epoch() + kTokenLifetime).count();
  claims.Username = username;
  claims.SitePath = sitePath;
  const Secrets* secrets = secretManager_->Snapshot();
  if (secrets == nullptr || !secrets->CurrentKey) return Fail(ErrNoSecrets);
  auto status = jwt::AppendSignedHS256(out, claims, *secrets->CurrentKey);
  if (!status) {
    return Fail(Error::Wrap(status.error(), "failed to sign token: " + status.error().Text()));
  }
  return {};
}

Result<std::string_view> Authenticator::extractToken(const http::Request& request) const {
  const auto* field = request.FirstField(http::beast_http::field::authorization);
  if (field == nullptr || field->value().empty()) return Fail(ErrNoAuthHeader);
  std::string_view value = field->value();
  constexpr std::string_view kScheme = "Bearer ";
  // Exactly the scheme, one space and a token without further spaces (an empty one included).
  if (!value.starts_with(kScheme)) return Fail(ErrInvalidAuthFmt);
  std::string_view token = value.substr(kScheme.size());
  if (token.find(' ') != std::string_view::npos) return Fail(ErrInvalidAuthFmt);
  return token;
}

Result<Claims> Authenticator::validateTokenWithSecret(std::string_view token,
                                                      const HmacKey& secret) const {
  auto claims = jwt::Verify(token, secret, now_());
  if (claims) return claims;
  if (Is(claims.error(), jwt::ErrClaimExpired)) return Fail(ErrTokenExpired);
  return Fail(Error::WithDetail(ErrInvalidToken, claims.error().Text()));
}

Result<Claims> Authenticator::ValidateRequest(const http::Request& request) const {
  auto claims = ValidateRequestShared(request);
  if (!claims) return Fail(claims.error());
  return **claims;
}

Result<std::shared_ptr<const Claims>> Authenticator::ValidateRequestShared(
    const http::Request& request) const {
  auto token = extractToken(request);
  if (!token) return Fail(token.error());
  // One snapshot: both tries use the same pair even while a reload goes on.
  const Secrets* secrets = secretManager_->Snapshot();
  if (secrets == nullptr) return Fail(ErrInvalidToken);
  // A token this thread already found signed under the current secret needs only its times
  // checked. One that no longer passes them takes the full path, which words the refusal.
  if (auto known = VerifiedTokens::Find(*token, secrets->Serial);
      known != nullptr && jwt::TimesHold(*known, now_())) {
    return known;
  }

  std::optional<Error> last;
  const std::optional<HmacKey>* candidates[] = {&secrets->CurrentKey, &secrets->OldKey};
  for (int index = 0; index < 2; ++index) {
    if (!candidates[index]->has_value()) continue;
    auto claims = validateTokenWithSecret(*token, **candidates[index]);
    if (claims) {
      auto shared = std::make_shared<const Claims>(std::move(*claims));
      // Only the current secret's: a token still signed with the old one is checked in full
      // each time, with the failed try under the current secret logged as ever.
      if (index == 0) VerifiedTokens::Remember(*token, secrets->Serial, shared);
      return shared;
    }
    logger::S().Debugf("Token validation failed with {} secret: {}", index, claims.error().Text());
    last = claims.error();
  }
  // The last secret tried speaks for the refusal: the old one whenever it is loaded.
  return Fail(last.value_or(ErrInvalidToken));
}

bool Authenticator::ValidateAPIKey(std::string_view key) const {
  if (apiKey_.empty()) return false;
  return ConstantTimeEqual(key, apiKey_);
}

http::Handler Authenticator::Middleware(http::Handler next) const {
  // Copies of the filter share one `next`. The coroutine borrows it from the copy that runs it,
  // which the server keeps for as long as it serves: a reference count taken per request would
  // be a cache line written by every I/O thread.
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [this, shared](http::Request& req, http::Response& res) {
    return Authenticate(this, *shared, req, res);
  };
}

std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<SecretManager> secretManager,
                                                std::string apiKey) {
  return NewAuthenticator(std::move(secretManager), std::move(apiKey),
                          [] { return std::chrono::system_clock::now(); });
}

std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<SecretManager> secretManager,
                                                std::string apiKey, Authenticator::Clock now) {
  return std::make_shared<Authenticator>(std::move(secretManager), std::move(apiKey),
                                         std::move(now));
}

}  // namespace verdane::auth
