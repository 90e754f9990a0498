#pragma once

#include "agent/schema/schema.hpp"
#include "http/context.hpp"

namespace verdane::schema {

// A derived context that also carries the shaped request for the RPC handler.
http::Context setRPCRequest(const http::Context& ctx, RPCRequest request);

// The shaped request stored by the command-policy filter, or nullptr when the request did not
// pass through it.
const RPCRequest* GetRPCRequest(const http::Context& ctx);

}  // namespace verdane::schema
