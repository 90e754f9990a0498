#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace verdane::api {

// The texts of a token request body that had to be decoded (escapes, other bytes), for a
// TokenRequest to point into.
struct DecodedTokenTexts {
  std::optional<std::string> Username;
  std::optional<std::string> SitePath;
};

// The two texts a token is asked for with, pointing into the body or into its
// DecodedTokenTexts; an absent one is empty, since both are refused alike.
struct TokenRequest {
  std::string_view Username;
  std::string_view SitePath;
};

// Reads a token request body: the first JSON value, an object (or null) whose members named
// "username" and "site_path" (in any letter case, a later one winning, null leaving one as it
// stands) are texts; other members are checked for syntax alone. The usual body is read in one
// pass of its own; every other goes to ReadTokenRequestGenerally, whose result this always is.
Result<TokenRequest> ReadTokenRequest(std::string_view body, DecodedTokenTexts& decoded);

// The same through the general record reader alone.
Result<TokenRequest> ReadTokenRequestGenerally(std::string_view body, DecodedTokenTexts& decoded);

}  // namespace verdane::api
