#include "auth/hmac.hpp"

#include <string.h>

#include <cstdint>
#include <cstring>
#include <tuple>

#include <nettle/hmac.h>

namespace verdane::auth {

namespace {

const auto* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Key setup leaves the padded key in the library's stack frames, which it does not clear; they
// lie below the caller's frame, so a frame of this size called from there covers them.
[[gnu::noinline]] void WipeStackBelowCaller() {
  unsigned char area[2048];
  explicit_bzero(area, sizeof area);
}

// Nettle's HMAC for each hash a token may name.
struct Sha256 {
  using Context = hmac_sha256_ctx;
  static constexpr auto SetKey = hmac_sha256_set_key;
  static constexpr auto Update = hmac_sha256_update;
  static constexpr auto Digest = hmac_sha256_digest;
  static constexpr std::size_t kSize = SHA256_DIGEST_SIZE;
};
struct Sha384 {
  using Context = hmac_sha384_ctx;
  static constexpr auto SetKey = hmac_sha384_set_key;
  static constexpr auto Update = hmac_sha384_update;
  static constexpr auto Digest = hmac_sha384_digest;
  static constexpr std::size_t kSize = SHA384_DIGEST_SIZE;
};
struct Sha512 {
  using Context = hmac_sha512_ctx;
  static constexpr auto SetKey = hmac_sha512_set_key;
  static constexpr auto Update = hmac_sha512_update;
  static constexpr auto Digest = hmac_sha512_digest;
  static constexpr std::size_t kSize = SHA512_DIGEST_SIZE;
};

// The one place that tells the hashes apart: `use` is called with the named hash's type.
template <typename Use>
HmacDigest WithHash(HmacHash hash, Use&& use) {
  switch (hash) {
    case HmacHash::SHA256:
      return use(Sha256{});
    case HmacHash::SHA384:
      return use(Sha384{});
    case HmacHash::SHA512:
      break;
  }
  return use(Sha512{});
}

// The keyed state of one hash, copied before use so that the keyed original stays as it is.
// The copy is wiped afterwards: it holds what the secret does for signing.
template <typename Hash>
HmacDigest ComputeWith(const typename Hash::Context& keyed, std::string_view data) {
  typename Hash::Context ctx = keyed;
  Hash::Update(&ctx, data.size(), Bytes(data));
  HmacDigest result;
  result.size = Hash::kSize;
  Hash::Digest(&ctx, Hash::kSize, result.bytes.data());
  explicit_bzero(&ctx, sizeof ctx);
  return result;
}

// One hash's keyed state, a type of its own for each hash (SHA-384 shares SHA-512's context).
template <typename Hash>
struct Keyed {
  typename Hash::Context context;
};

}  // namespace

struct HmacKey::Schedules {
  std::tuple<Keyed<Sha256>, Keyed<Sha384>, Keyed<Sha512>> keyed;

  explicit Schedules(std::string_view key) {
    std::apply(
        [key]<typename... Hashes>(Keyed<Hashes>&... each) {
          (Hashes::SetKey(&each.context, key.size(), Bytes(key)), ...);
        },
        keyed);
  }

  HmacDigest Compute(HmacHash hash, std::string_view data) const {
    return WithHash(hash, [this, data]<typename Hash>(Hash) {
      return ComputeWith<Hash>(std::get<Keyed<Hash>>(keyed).context, data);
    });
  }
};

void HmacKey::Wipe::operator()(Schedules* schedules) const {
  explicit_bzero(schedules, sizeof *schedules);
  delete schedules;
}

Result<std::string> ComputeHmac(HmacHash hash, std::string_view key, std::string_view data) {
  const HmacDigest digest = WithHash(hash, [key, data]<typename Hash>(Hash) {
    typename Hash::Context ctx;
    Hash::SetKey(&ctx, key.size(), Bytes(key));
    const HmacDigest result = ComputeWith<Hash>(ctx, data);
    explicit_bzero(&ctx, sizeof ctx);
    // From the frame that set the key up, so that the wiped area lies right below it.
    WipeStackBelowCaller();
    return result;
  });
  return std::string(digest.View());
}

HmacKey::HmacKey(std::string_view key) : schedules_(new Schedules(key)) {
  WipeStackBelowCaller();
}

HmacKey::~HmacKey() = default;
HmacKey::HmacKey(HmacKey&&) noexcept = default;
HmacKey& HmacKey::operator=(HmacKey&&) noexcept = default;

Result<HmacDigest> HmacKey::Compute(HmacHash hash, std::string_view data) const {
  if (!schedules_) return Fail(Error::New("HMAC key or hash is not usable"));
  return schedules_->Compute(hash, data);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Eight bytes at a time (a remembered token is compared whole on every call), every difference
  // gathered before any is looked at. The empty asm hides the running value from the optimiser,
  // which could otherwise stop at the first difference.
  std::uint64_t difference = 0;
  std::size_t i = 0;
  for (; i + sizeof difference <= a.size(); i += sizeof difference) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    difference |= x ^ y;
    asm("" : "+r"(difference));
  }
  for (; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    asm("" : "+r"(difference));
  }
  return difference == 0;
}

}  // namespace verdane::auth
