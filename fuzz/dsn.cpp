// The error-reporting DSN parser on any text: a DSN it accepts prints back to a DSN that reads to
// the same parts, and a refusal never repeats the key.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "logger/sentry/dsn.hpp"

using namespace verdane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = sentry::ParseDsn(text);
  if (!dsn) {
    // A key must not be quoted. It is looked for only where no fixed text can hold it by
    // chance: behind a scheme that is accepted (a refused one is quoted), and with a digit,
    // which no fixed text has.
    const auto start = text.find("://");
    const std::string_view scheme = text.substr(0, start);
    if (start != std::string_view::npos && (scheme == "http" || scheme == "https")) {
      const std::string_view rest = text.substr(start + 3);
      const std::string_view key = rest.substr(0, rest.find_first_of("@:"));
      if (key.size() >= 8 && rest.find('@') != std::string_view::npos &&
          key.find_first_of("0123456789") != std::string_view::npos) {
        FUZZ_CHECK(dsn.error().Text().find(key) == std::string::npos);
      }
    }
    return 0;
  }
  (void)dsn->EnvelopeUrl();
  (void)dsn->AuthHeader("fuzz");
  auto again = sentry::ParseDsn(dsn->Text());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->scheme == dsn->scheme && again->publicKey == dsn->publicKey &&
             again->host == dsn->host && again->port == dsn->port &&
             again->pathPrefix == dsn->pathPrefix && again->projectId == dsn->projectId);
  return 0;
}
