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
// only the hashing of the data. Immutable once made: any number of threads compute with it at
// once, each on a copy of the keyed state.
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
  std::array<std::unique_ptr<evp_mac_ctx_st, Free>, 3> keyed_;
};

// Whether the two byte strings are equal, taking the same time wherever they first differ.
// Strings of different lengths are unequal at once: the length is not a secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace verdane::auth
