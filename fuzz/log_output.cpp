// The log-output name parser on any text, and the log directory derived from the same name.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logger/setup.hpp"
#include "logger/sink.hpp"

using namespace verdane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)logger::ResolveOutput(name);
  (void)logger::LogDirectoryOf(name);
  return 0;
}
