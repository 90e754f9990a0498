#pragma once

#include <optional>
#include <string_view>

#include "agent/schema/schema.hpp"

namespace verdane::schema {

// The usual RPC body read in one pass, straight into an RPCRequest: an object whose members are
// named exactly "command" (a list of texts) and "params" (an object of texts, integers of at
// most 15 digits, booleans and nulls), each at most once; texts of printable ASCII without
// escapes. Whatever follows the object is ignored, as the general reader ignores it. Anything
// else is std::nullopt, and the body is then for the general reader, which gives the same result
// for every body this one reads.
std::optional<RPCRequest> ReadPlainRPCBody(std::string_view body);

}  // namespace verdane::schema
