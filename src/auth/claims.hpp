#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verdane::auth {

// The token payload: the registered claims followed by the two claims of this system. Instants
// are whole seconds since the Unix epoch; empty texts, an empty list and absent instants are
// left out when written.
struct Claims {
  std::string Issuer;                     // "iss"
  std::string Subject;                    // "sub"
  std::vector<std::string> Audience;      // "aud"
  std::optional<std::int64_t> ExpiresAt;  // "exp"
  std::optional<std::int64_t> NotBefore;  // "nbf"
  std::optional<std::int64_t> IssuedAt;   // "iat"
  std::string ID;                         // "jti"
  std::string Username;                   // "username"
  std::string SitePath;                   // "site_path"
};

// The claims of a token this system issues, borrowed from the request that asks for it. Written
// exactly as a Claims holding only these three would be.
struct IssuedClaims {
  std::int64_t ExpiresAt = 0;
  std::string_view Username;
  std::string_view SitePath;
};

}  // namespace verdane::auth
