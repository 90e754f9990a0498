#pragma once

#include "auth/claims.hpp"
#include "http/context.hpp"

namespace verdane::auth {

// A context derived from `ctx` that also carries the caller's claims.
http::Context WithClaims(const http::Context& ctx, Claims claims);

// The claims a request's context carries, or nullptr when it never passed authentication.
const Claims* ClaimsFromContext(const http::Context& ctx);

}  // namespace verdane::auth
