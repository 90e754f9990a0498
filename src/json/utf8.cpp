/*
 * Converts between UTF-8 bytes and code points, one character at a time. Decoding picks the length
 * and payload bits from the lead byte, narrows the range of the second byte where needed, then
 * folds in six bits per continuation byte. A length of 0 reports empty or malformed input, so a
 * caller has to step forward by itself. Encoding picks one to four bytes by magnitude and does not
 * check its argument.
 */
#include "json/utf8.hpp"

namespace verdane::json::utf8 {

namespace {

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

Decoded DecodeFirst(std::string_view bytes) {
  if (bytes.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1};

  std::size_t length = 0;
  char32_t code_point = 0;
  // The second byte's range is narrower for a few lead bytes: that is what shuts out overlong
  // forms, UTF-16 surrogates and values beyond U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code_point = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code_point = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  // Must come before the reads below, which index up to length - 1.
  if (bytes.size() < length) return {0, 0};

  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b1 < low || b1 > high) return {0, 0};
  // E2 82 AC: 0x2 becomes 0x82 here, then 0x20AC in the loop.
  code_point = (code_point << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!IsContinuation(b)) return {0, 0};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, length};
}

void Append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace verdane::json::utf8
