#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "auth/claims.hpp"

namespace verdane::auth {

// The tokens this thread lately found signed under the current secret of a published pair, with
// their claims. A caller presents the same token on every call for as long as it lives, so the
// signature check (most of what a call costs the daemon) is made once per token and thread
// instead of once per call. Only the signature and the claims are remembered: expiry and
// not-before are the caller's to check on every use. A pair is named by its serial, which no
// other pair of any store ever has, so a rotation leaves every token remembered under the
// former pair unfound.
class VerifiedTokens {
 public:
  // The claims of `token` if this thread verified exactly these bytes under pair `serial`, else
  // null. They stay alive for as long as the caller holds them, whatever is remembered later.
  static std::shared_ptr<const Claims> Find(std::string_view token, std::uint64_t serial);

  // Notes that `token` carries a valid signature under the current secret of pair `serial`.
  static void Remember(std::string_view token, std::uint64_t serial,
                       std::shared_ptr<const Claims> claims);
};

}  // namespace verdane::auth
