#pragma once

#include <string_view>

#include "agent/schema/schema.hpp"
#include "errors/error.hpp"
#include "http/handler.hpp"

namespace verdane::schema {

// The command-policy filter: reads the body into an RPCRequest, admits only allow-listed command
// lines, writes the caller's identity from the token into the parameters, and hands the shaped
// request to `next` through the request context. Refusals are plain-text replies. The handler
// must outlive every request it serves.
http::Handler Middleware(http::Handler next);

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
