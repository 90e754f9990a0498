#include "auth/context.hpp"

namespace verdane::auth {

namespace {

// Only this file can name the key, so claims enter a context through WithClaims alone.
struct claimsKey {
  using Value = std::shared_ptr<const Claims>;
};

}  // namespace

http::Context WithClaims(const http::Context& ctx, Claims claims) {
  return ctx.WithValue<claimsKey>(std::make_shared<const Claims>(std::move(claims)));
}

http::Context WithClaims(const http::Context& ctx, std::shared_ptr<const Claims> claims,
                         const http::ArenaAllocator<char>& alloc) {
  return ctx.WithValue<claimsKey>(std::move(claims), alloc);
}

const Claims* ClaimsFromContext(const http::Context& ctx) {
  const auto* claims = ctx.Value<claimsKey>();
  return claims == nullptr ? nullptr : claims->get();
}

}  // namespace verdane::auth
