#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "auth/claims.hpp"
#include "auth/hmac.hpp"
#include "errors/error.hpp"

namespace verdane::auth::jwt {

// The categories of a refused token. A refusal reads "<category>: <detail>" and is recognised
// as its category, except that a refusal for expiry is recognised as ErrClaimExpired (whatever
// other claim failed with it), since that is the one the caller must tell apart.
extern const Error ErrTokenMalformed;         // "token is malformed"
extern const Error ErrTokenUnverifiable;      // "token is unverifiable"
extern const Error ErrTokenSignatureInvalid;  // "token signature is invalid"
extern const Error ErrTokenInvalidClaims;     // "token has invalid claims"
extern const Error ErrClaimExpired;           // "token is expired"

// A compact token of `claims` signed with HMAC-SHA-256 under `secret`:
// base64url(header) "." base64url(payload) "." base64url(signature), without padding.
Result<std::string> SignHS256(const Claims& claims, std::string_view secret);
// The same under a secret whose key schedule is already worked out.
Result<std::string> SignHS256(const Claims& claims, const HmacKey& key);
// The token of an issued token's claims, appended to `out` (left as it was on failure).
Status AppendSignedHS256(std::string& out, const IssuedClaims& claims, const HmacKey& key);

// The claims of `token` if it is well formed, signed with HS256, HS384 or HS512 under `secret`,
// and its expiry and not-before hold at `now` (no leeway). The checks run in a fixed order and
// the first failure is returned.
Result<Claims> Verify(std::string_view token, std::string_view secret,
                      std::chrono::system_clock::time_point now);

// The same under a secret whose key schedule is already worked out.
Result<Claims> Verify(std::string_view token, const HmacKey& key,
                      std::chrono::system_clock::time_point now);

// Whether expiry and not-before hold at `now`, as Verify checks them last.
bool TimesHold(const Claims& claims, std::chrono::system_clock::time_point now);

}  // namespace verdane::auth::jwt
