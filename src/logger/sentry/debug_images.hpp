#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace verdane::sentry {

// A loaded ELF object (the program or a shared library), described the way a symbol server
// matches it against uploaded debug files.
struct DebugImage {
  std::string codeFile;        // its path
  std::uintptr_t address = 0;  // the lowest address it is mapped at
  std::uint64_t size = 0;      // from there to the end of its last loaded segment
  std::string buildId;         // the GNU build id note's bytes; empty when it has none
};

// The images now loaded that contain at least one of `addresses`, in load order.
std::vector<DebugImage> ImagesContaining(const std::vector<std::uintptr_t>& addresses);

// The build id as a debug id: its first 16 bytes (zero-padded) as a GUID whose first three
// fields are read little-endian, as native SDKs send it.
std::string DebugIdOf(std::string_view buildId);

// The build id's bytes in lower-case hex.
std::string CodeIdOf(std::string_view buildId);

}  // namespace verdane::sentry
