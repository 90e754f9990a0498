#include "auth/hmac.hpp"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace verdane::auth
