#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace verdane::json::utf8 {

// One character decoded from the start of a byte string.
struct Decoded {
  char32_t code_point;
  // Bytes taken by the character; 0 when the first byte does not begin a well-formed sequence
  // (overlong forms, encoded surrogates, values above U+10FFFF and cut-off sequences included).
  std::size_t length;
};

Decoded DecodeFirst(std::string_view bytes);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar value.
void Append(std::string& out, char32_t code_point);

inline constexpr char32_t kReplacement = 0xFFFD;

}  // namespace verdane::json::utf8
