#pragma once

#include <string>
#include <string_view>

#include "auth/claims.hpp"
#include "errors/error.hpp"

namespace verdane::auth {

// The compact JSON payload of a token: only the members that are set, in the record's order,
// instants as whole seconds.
std::string EncodeClaims(const Claims& claims);

// The same appended to `out`; for an issued token, the payload of the Claims it stands for.
void AppendClaims(std::string& out, const Claims& claims);
void AppendClaims(std::string& out, const IssuedClaims& claims);

// Reads a payload. Instants come from JSON numbers (fractions cut off), "aud" is one text or a
// list of texts, unrelated members are ignored, and null leaves a member unset; a member of the
// wrong type, or a value that is not exactly one object (or null), is a failure.
Result<Claims> DecodeClaims(std::string_view text);

// The same through the general record reader alone. DecodeClaims gives exactly its result for
// every text, reading the usual payloads in one pass of its own.
Result<Claims> DecodeClaimsGenerally(std::string_view text);

}  // namespace verdane::auth
