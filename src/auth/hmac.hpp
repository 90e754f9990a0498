#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"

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
// only the hashing of the data. The keyed state is plain data: every check copies it onto its
// own stack, so any number of threads compute with one key at once without sharing anything
// they write.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  // Wipes the key schedules: they are as good as the secret for signing.
  ~HmacKey();
  HmacKey(HmacKey&&) noexcept;
  HmacKey& operator=(HmacKey&&) noexcept;

  // The HMAC of `data` under this key; fails only for a key that was moved from.
  Result<HmacDigest> Compute(HmacHash hash, std::string_view data) const;

 private:
  struct Schedules;
  struct Wipe {
    void operator()(Schedules* schedules) const;
  };
  // The only copy of anything made from the secret that outlives a computation: no thread keeps
  // keyed state of its own, so wiping these wipes the key from the process.
  std::unique_ptr<Schedules, Wipe> schedules_;
};

// Whether the two byte strings are equal, taking the same time wherever they first differ.
// Strings of different lengths are unequal at once: the length is not a secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace verdane::auth
