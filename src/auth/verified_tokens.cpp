#include "auth/verified_tokens.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "auth/hmac.hpp"
#include "runtime/thread_budget.hpp"
#include "runtime/thread_state.hpp"

namespace verdane::auth {

namespace {

// Enough for the callers of one host, each with a token or two at a time; a token pushed out
// is only checked in full again.
constexpr std::size_t kSlots = runtime::kRememberedTokens;
static_assert(std::has_single_bit(kSlots), "a slot is picked by the top bits of a hash");
constexpr unsigned kSlotBits = std::countr_zero(kSlots);

struct Slot {
  std::uint64_t serial = 0;  // no pair has serial 0: the slot is empty
  std::string token;
  // Shared with the requests that found it here: a later token taking the slot leaves their
  // claims alive, and a hit copies no text.
  std::shared_ptr<const Claims> claims;
};

// Each thread its own, in its ThreadState: no lock, and a slot is never read while another
// thread writes it.
struct RememberedTokens {
  std::array<Slot, kSlots> slots;
};

// From the token's last eight bytes: a token ends in its signature, whose base64url text is spread
// evenly for every token issued, so hashing the whole text (about 200 bytes) buys nothing. A forged
// token picks its slot as freely as it could under any hash without a key; at worst it pushes
// out another caller's token, which is then checked in full once more.
Slot& SlotFor(std::string_view token) {
  std::uint64_t tail = 0;
  const std::size_t taken = std::min(token.size(), sizeof tail);
  if (taken > 0) std::memcpy(&tail, token.data() + token.size() - taken, taken);
  // Fibonacci hashing: the top bits of the product depend on every byte taken.
  constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15;
  auto& slots = runtime::ThreadState::Current().Get<RememberedTokens>().slots;
  return slots[(tail * kGoldenRatio) >> (64 - kSlotBits)];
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
  // A longer token is only checked in full on every call.
  if (token.size() > runtime::kRememberedTokenBytes) return;
  Slot& slot = SlotFor(token);
  slot.serial = serial;
  // Storage of the token's own size, so that a slot never holds more than the cap.
  if (token.size() > slot.token.capacity()) {
    slot.token = std::string(token);
  } else {
    slot.token.assign(token);
  }
  slot.claims = std::move(claims);
}

}  // namespace verdane::auth
