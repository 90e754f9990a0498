#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace verdane::auth
