#include "auth/wipe.hpp"

#include <openssl/crypto.h>

namespace verdane::auth {

void WipeString(std::string& text) {
  // Growing to the capacity never reallocates, and makes the whole buffer ours to overwrite.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace verdane::auth
