#include "auth/context.hpp"

namespace verdane::auth {

namespace {

// Only this file can name the key, so claims enter a context through WithClaims alone.
struct claimsKey {
  using Value = Claims;
};

}  // namespace

http::Context WithClaims(const http::Context& ctx, Claims claims) {
  return ctx.WithValue<claimsKey>(std::move(claims));
}

const Claims* ClaimsFromContext(const http::Context& ctx) {
  return ctx.Value<claimsKey>();
}

}  // namespace verdane::auth
