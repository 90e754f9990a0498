#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/schema/schema.hpp"
#include "errors/error.hpp"
#include "json/value.hpp"

namespace verdane::schema {

// The steps of the command policy, each on its own: the filter that applies them to a request
// (Middleware, in api/policy_filter.hpp) also needs the caller's claims, and so sits above both
// this module and the token checks.

// Reads an RPC body by the request-body reading rules.
Result<RPCRequest> ReadRPCRequest(std::string_view body);

// The same through the general record reader alone. ReadRPCRequest gives exactly its result for
// every body, reading the usual ones in one pass of its own.
Result<RPCRequest> ReadRPCRequestGenerally(std::string_view body);

// The allow-list entry of a command line given as its words, or nullptr when it is not allowed.
const Command* FindCommand(const std::vector<std::string>& words);

// The parameters as the allow-list entry wants them: "user" and "site_search" from the token,
// replacing whatever the caller sent; nothing else touched.
void ShapeParams(const Command& entry, std::string_view username, std::string_view sitePath,
                 std::optional<json::Object>& params);

}  // namespace verdane::schema
