#include "agent/schema/context.hpp"

#include "agent/schema/kept_parts.hpp"

namespace verdane::schema {

namespace {

// The shaped request, whose word list and parameter nodes go to the thread's store when the
// request's context ends.
struct KeptRequest {
  explicit KeptRequest(RPCRequest shaped) : request(std::move(shaped)) {}
  KeptRequest(KeptRequest&&) = default;
  KeptRequest& operator=(KeptRequest&&) = delete;
  ~KeptRequest() { GiveBack(request); }

  RPCRequest request;
};

// Private to this file, so nothing else can place or read a value under it.
struct RPCRequestkey {
  using Value = KeptRequest;
};

}  // namespace

http::Context setRPCRequest(const http::Context& ctx, RPCRequest request) {
  return ctx.WithValue<RPCRequestkey>(KeptRequest(std::move(request)));
}

http::Context setRPCRequest(const http::Context& ctx, RPCRequest request,
                            const http::ArenaAllocator<char>& alloc) {
  return ctx.WithValue<RPCRequestkey>(KeptRequest(std::move(request)), alloc);
}

const RPCRequest* GetRPCRequest(const http::Context& ctx) {
  const KeptRequest* kept = ctx.Value<RPCRequestkey>();
  return kept == nullptr ? nullptr : &kept->request;
}

}  // namespace verdane::schema
