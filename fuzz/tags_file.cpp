// The tags file loader on any file content (the file lives in memory, read through /proc).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "logger/sentry/tags.hpp"

using namespace verdane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("tags", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const logger::SentryTags tags = logger::LoadSentryTags(path);
  for (const char* skipped : {"name", "version", "firewall", "strategy"}) {
    FUZZ_CHECK(!tags.contains(skipped));
  }
  return 0;
}
