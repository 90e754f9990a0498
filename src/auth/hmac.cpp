#include "auth/hmac.hpp"

#include <string.h>

#include <cstdint>
#include <cstring>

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

// The keyed state of one hash, copied before use so that the keyed original stays as it is.
// The copy is wiped afterwards: it holds what the secret does for signing.
template <typename Context, typename Update, typename Digest>
HmacDigest ComputeWith(const Context& keyed, Update update, Digest digest, std::size_t size,
                       std::string_view data) {
  Context ctx = keyed;
  update(&ctx, data.size(), Bytes(data));
  HmacDigest result;
  result.size = size;
  digest(&ctx, size, result.bytes.data());
  explicit_bzero(&ctx, sizeof ctx);
  return result;
}

}  // namespace

struct HmacKey::Schedules {
  hmac_sha256_ctx sha256;
  hmac_sha384_ctx sha384;
  hmac_sha512_ctx sha512;

  explicit Schedules(std::string_view key) {
    hmac_sha256_set_key(&sha256, key.size(), Bytes(key));
    hmac_sha384_set_key(&sha384, key.size(), Bytes(key));
    hmac_sha512_set_key(&sha512, key.size(), Bytes(key));
  }

  HmacDigest Compute(HmacHash hash, std::string_view data) const {
    switch (hash) {
      case HmacHash::SHA256:
        return ComputeWith(sha256, hmac_sha256_update, hmac_sha256_digest, SHA256_DIGEST_SIZE,
                           data);
      case HmacHash::SHA384:
        return ComputeWith(sha384, hmac_sha384_update, hmac_sha384_digest, SHA384_DIGEST_SIZE,
                           data);
      case HmacHash::SHA512:
        break;
    }
    return ComputeWith(sha512, hmac_sha512_update, hmac_sha512_digest, SHA512_DIGEST_SIZE, data);
  }
};

void HmacKey::Wipe::operator()(Schedules* schedules) const {
  explicit_bzero(schedules, sizeof *schedules);
  delete schedules;
}

Result<std::string> ComputeHmac(HmacHash hash, std::string_view key, std::string_view data) {
  HmacDigest digest;
  switch (hash) {
    case HmacHash::SHA256: {
      hmac_sha256_ctx ctx;
      hmac_sha256_set_key(&ctx, key.size(), Bytes(key));
      digest = ComputeWith(ctx, hmac_sha256_update, hmac_sha256_digest, SHA256_DIGEST_SIZE, data);
      explicit_bzero(&ctx, sizeof ctx);
      break;
    }
    case HmacHash::SHA384: {
      hmac_sha384_ctx ctx;
      hmac_sha384_set_key(&ctx, key.size(), Bytes(key));
      digest = ComputeWith(ctx, hmac_sha384_update, hmac_sha384_digest, SHA384_DIGEST_SIZE, data);
      explicit_bzero(&ctx, sizeof ctx);
      break;
    }
    case HmacHash::SHA512: {
      hmac_sha512_ctx ctx;
      hmac_sha512_set_key(&ctx, key.size(), Bytes(key));
      digest = ComputeWith(ctx, hmac_sha512_update, hmac_sha512_digest, SHA512_DIGEST_SIZE, data);
      explicit_bzero(&ctx, sizeof ctx);
      break;
    }
  }
  WipeStackBelowCaller();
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
