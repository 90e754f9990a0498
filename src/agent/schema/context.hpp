#pragma once

#include "agent/schema/schema.hpp"
#include "http/context.hpp"
#include "http/request_arena.hpp"

namespace verdane::schema {

// A derived context that also carries the shaped request for the RPC handler.
http::Context setRPCRequest(const http::Context& ctx, RPCRequest request);
// The same with the context's node taken from `alloc` (the exchange's arena).
http::Context setRPCRequest(const http::Context& ctx, RPCRequest request,
                            const http::ArenaAllocator<char>& alloc);

// The shaped request stored by the command-policy filter, or nullptr when the request did not
// pass through it.
const RPCRequest* GetRPCRequest(const http::Context& ctx);

}  // namespace verdane::schema
