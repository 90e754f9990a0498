#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace verdane::auth {

// The hashes a token may be signed with.
enum class HmacHash { SHA256, SHA384, SHA512 };

// The HMAC of `data` under `key`, as raw bytes.
Result<std::string> ComputeHmac(HmacHash hash, std::string_view key, std::string_view data);

// Whether the two byte strings are equal, taking the same time wherever they first differ.
// Strings of different lengths are unequal at once: the length is not a secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace verdane::auth
