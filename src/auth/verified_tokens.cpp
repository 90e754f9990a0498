#include "auth/verified_tokens.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "auth/hmac.hpp"

namespace verdane::auth {

namespace {

// Enough for the callers of one host, each with a token or two at a time; a token pushed out
// is only checked in full again.
constexpr std::size_t kSlots = 16;

struct Slot {
  std::uint64_t serial = 0;  // no pair has serial 0: the slot is empty
  std::string token;
  // Shared with the requests that found it here: a later token taking the slot leaves their
  // claims alive, and a hit copies no text.
  std::shared_ptr<const Claims> claims;
};

// Each I/O thread its own: no lock, and a slot is never read while another thread writes it.
thread_local std::array<Slot, kSlots> slots;

Slot& SlotFor(std::string_view token) {
  return slots[std::hash<std::string_view>{}(token) % kSlots];
}

}  // namespace

std::shared_ptr<const Claims> VerifiedTokens::Find(std::string_view token, std::uint64_t serial) {
  const Slot& slot = SlotFor(token);
  // The bytes are compared in constant time: a forged token must not learn, from how long its
  // refusal took, how much of it matches a token another caller presented.
  if (slot.serial != serial || !ConstantTimeEqual(slot.token, token)) return nullptr;
  return slot.claims;
}

void VerifiedTokens::Remember(std::string_view token, std::uint64_t serial,
                              std::shared_ptr<const Claims> claims) {
  Slot& slot = SlotFor(token);
  slot.serial = serial;
  slot.token.assign(token);
  slot.claims = std::move(claims);
}

}  // namespace verdane::auth
