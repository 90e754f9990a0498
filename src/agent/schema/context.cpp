#include "agent/schema/context.hpp"

namespace verdane::schema {

namespace {

// Private to this file, so nothing else can place or read a value under it.
struct RPCRequestkey {
  using Value = RPCRequest;
};

}  // namespace

http::Context setRPCRequest(const http::Context& ctx, RPCRequest request) {
  return ctx.WithValue<RPCRequestkey>(std::move(request));
}

http::Context setRPCRequest(const http::Context& ctx, RPCRequest request,
                            const http::ArenaAllocator<char>& alloc) {
  return ctx.WithValue<RPCRequestkey>(std::move(request), alloc);
}

const RPCRequest* GetRPCRequest(const http::Context& ctx) {
  return ctx.Value<RPCRequestkey>();
}

}  // namespace verdane::schema
