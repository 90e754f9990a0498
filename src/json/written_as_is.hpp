#pragma once

#include <array>
#include <cstddef>

namespace verdane::json {

// The bytes the writer puts into a text as themselves: ASCII from the space up, except the
// quote and backslash (short escapes) and the angle brackets and ampersand (escaped so that a
// reply never reads as markup). Everything else is escaped or checked as UTF-8.
inline constexpr std::array<bool, 256> kWrittenAsIs = [] {
  std::array<bool, 256> table{};
  for (std::size_t byte = 0x20; byte < 0x80; ++byte) table[byte] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

}  // namespace verdane::json
