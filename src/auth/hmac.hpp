#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"

struct evp_mac_ctx_st;

namespace verdane::auth {

// The hashes a token may be signed with.
enum class HmacHash { SHA256, SHA384, SHA512 };

// The HMAC of `data` under `key`, as raw bytes.
Result<std::string> ComputeHmac(HmacHash hash, std::string_view key, std::string_view data);

// An HMAC result held in place, so that checking a signature allocates nothing for it.
struct HmacDigest {
  std::array<unsigned char, 64> bytes{};
  std::size_t size = 0;

  std::string_view View() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// One secret with its key schedule already worked out for each hash, so that a check costs
// only the hashing of the data. Any number of threads compute with it at once: each keeps its
// own working copy of the keyed state, made on its first check and reset for every later one,
// so that a check neither copies the keyed state nor allocates for it.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  ~HmacKey();
  HmacKey(HmacKey&&) noexcept;
  HmacKey& operator=(HmacKey&&) noexcept;

  // The HMAC of `data` under this key; fails only if the library does.
  Result<HmacDigest> Compute(HmacHash hash, std::string_view data) const;

 private:
  struct Free {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  using Context = std::unique_ptr<evp_mac_ctx_st, Free>;
  // Threads beyond this many copy the keyed state for every check instead.
  static constexpr std::size_t kWorkingThreads = 16;

  // The calling thread's working copy for `hash`, made on its first use; null when the thread has
  // no slot or the copy cannot be made.
  evp_mac_ctx_st* Working(std::size_t hash) const;

  std::array<Context, 3> keyed_;
  // Slot [thread][hash] is made and used by that thread only, and freed with the key, so no copy
  // of the secret outlives it.
  mutable std::array<std::array<Context, 3>, kWorkingThreads> working_;
};

// Whether the two byte strings are equal, taking the same time wherever they first differ.
// Strings of different lengths are unequal at once: the length is not a secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace verdane::auth
