#include "auth/hmac.hpp"

#include <atomic>
#include <climits>
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

namespace verdane::auth {

Result<std::string> ComputeHmac(HmacHash hash, std::string_view key, std::string_view data) {
  const EVP_MD* md = nullptr;
  switch (hash) {
    case HmacHash::SHA256:
      md = EVP_sha256();
      break;
    case HmacHash::SHA384:
      md = EVP_sha384();
      break;
    case HmacHash::SHA512:
      md = EVP_sha512();
      break;
  }
  // The one-shot call takes the key length as an int.
  if (md == nullptr || key.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(Error::New("HMAC key or hash is not usable"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A non-null key pointer even for an empty key, so that it is not taken as "reuse the last".
  static const unsigned char kEmpty = 0;
  const void* keyBytes = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, keyBytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &length) == nullptr) {
    return Fail(Error::New("HMAC computation failed"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

namespace {

const char* DigestName(HmacHash hash) {
  switch (hash) {
    case HmacHash::SHA256:
      return "SHA256";
    case HmacHash::SHA384:
      return "SHA384";
    case HmacHash::SHA512:
      return "SHA512";
  }
  return "";
}

// A small number per thread that computes HMACs, in the order the threads first do so; it names
// the thread's working slot in every key.
std::size_t ThreadSlot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// The library's HMAC, fetched once: every fetch searches the provider tables under a lock.
EVP_MAC* FetchedHmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

void HmacKey::Free::operator()(evp_mac_ctx_st* ctx) const {
  EVP_MAC_CTX_free(ctx);
}

HmacKey::HmacKey(std::string_view key) {
  static const unsigned char kEmpty = 0;
  const auto* keyBytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  for (HmacHash hash : {HmacHash::SHA256, HmacHash::SHA384, HmacHash::SHA512}) {
    EVP_MAC* mac = FetchedHmac();
    if (mac == nullptr) return;
    std::unique_ptr<evp_mac_ctx_st, Free> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) continue;
    char digest[16];
    std::snprintf(digest, sizeof digest, "%s", DigestName(hash));
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A key the library refuses leaves the slot empty, and every check under it fails.
    if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1) continue;
    keyed_[static_cast<std::size_t>(hash)] = std::move(ctx);
  }
}

HmacKey::~HmacKey() = default;
HmacKey::HmacKey(HmacKey&&) noexcept = default;
HmacKey& HmacKey::operator=(HmacKey&&) noexcept = default;

evp_mac_ctx_st* HmacKey::Working(std::size_t hash) const {
  const std::size_t slot = ThreadSlot();
  if (slot >= kWorkingThreads) return nullptr;
  Context& working = working_[slot][hash];
  if (!working) working.reset(EVP_MAC_CTX_dup(keyed_[hash].get()));
  return working.get();
}

Result<HmacDigest> HmacKey::Compute(HmacHash hash, std::string_view data) const {
  const auto index = static_cast<std::size_t>(hash);
  if (!keyed_[index]) return Fail(Error::New("HMAC key or hash is not usable"));
  // Initialising without a key resets the state to the one keyed at construction: the key
  // schedule is kept, and no context is copied.
  Context copied;
  evp_mac_ctx_st* ctx = Working(index);
  if (ctx == nullptr || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) {
    copied.reset(EVP_MAC_CTX_dup(keyed_[index].get()));
    ctx = copied.get();
  }
  HmacDigest digest;
  if (ctx == nullptr ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, digest.bytes.data(), &digest.size, digest.bytes.size()) != 1) {
    return Fail(Error::New("HMAC computation failed"));
  }
  return digest;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace verdane::auth
