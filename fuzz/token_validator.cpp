// The token validator on any Authorization value. Half of the inputs are taken apart instead as
// a token header and payload (split at the first line feed) and signed with one of the daemon's
// two secrets, so that the claims checks behind the signature are reached too.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "auth/authenticator.hpp"
#include "auth/base64url.hpp"
#include "auth/hmac.hpp"
#include "auth/secret_manager.hpp"
#include "check.hpp"

using namespace verdane;

namespace {

constexpr std::string_view kCurrent = "current secret of the fuzzer";
constexpr std::string_view kOld = "previous secret of the fuzzer";

std::shared_ptr<auth::Authenticator> MakeAuthenticator() {
  // The secret store reads files; they live for the whole run in a directory of their own.
  static std::string dir = [] {
    std::string pattern = "/tmp/fuzz-token-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  std::ofstream(dir + "/current") << kCurrent;
  std::ofstream(dir + "/old") << kOld;
  auto secrets = auth::NewSecretManager(dir + "/current", dir + "/old", {.watchFiles = false});
  FUZZ_CHECK(secrets.has_value());
  ::unlink((dir + "/current").c_str());
  ::unlink((dir + "/old").c_str());
  ::rmdir(dir.c_str());
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  return auth::NewAuthenticator(*secrets, "api key", [now] { return now; });
}

std::string Signed(std::string_view parts, std::uint8_t choice) {
  const auto split = parts.find('\n');
  const std::string_view header = parts.substr(0, split);
  const std::string_view payload =
      split == std::string_view::npos ? std::string_view{} : parts.substr(split + 1);
  std::string token = auth::EncodeBase64URL(header) + "." + auth::EncodeBase64URL(payload);
  const auth::HmacHash hashes[] = {auth::HmacHash::SHA256, auth::HmacHash::SHA384,
                                   auth::HmacHash::SHA512};
  auto mac = auth::ComputeHmac(hashes[(choice >> 1) % 3], (choice & 8) ? kOld : kCurrent, token);
  FUZZ_CHECK(mac.has_value());
  return "Bearer " + token + "." + auth::EncodeBase64URL(*mac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<auth::Authenticator> authenticator = MakeAuthenticator();
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Request request;
  request.header.set(http::beast_http::field::authorization,
                     (choice & 1) ? Signed(rest, choice) : std::string(rest));
  auto claims = authenticator->ValidateRequest(request);
  if (!claims) {
    // The caller is told the failure's text; it must never carry a secret.
    const std::string text = claims.error().Text();
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(text.find(kCurrent) == std::string::npos && text.find(kOld) == std::string::npos);
  }
  (void)authenticator->ValidateAPIKey(rest);
  return 0;
}
