#pragma once

#include <memory>
#include "auth/claims.hpp"

#include "http/context.hpp"
#include "http/request_arena.hpp"

namespace verdane::auth {

// A context derived from `ctx` that also carries the caller's claims.
http::Context WithClaims(const http::Context& ctx, Claims claims);

// The same with claims shared with their owner (the token's remembered ones), in a context node
// taken from `alloc` (the exchange's arena, when the request is served by the server).
http::Context WithClaims(const http::Context& ctx, std::shared_ptr<const Claims> claims,
                         const http::ArenaAllocator<char>& alloc);

// The claims a request's context carries, or nullptr when it never passed authentication.
const Claims* ClaimsFromContext(const http::Context& ctx);

}  // namespace verdane::auth
