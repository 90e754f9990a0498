/*
 * Cuts white space off both ends of a secret and returns a view into the caller's buffer, so it
 * copies nothing. Each end is tested one character at a time by trying one to four bytes until
 * they form a whole UTF-8 character. Bytes that form none stop the trimming, so they stay part of
 * the secret.
 */
#include "auth/secret_text.hpp"

#include <cstdint>
#include <optional>

namespace verdane::auth {

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the well-formed UTF-8 sequence that fills `bytes` exactly, if it is one.
std::optional<char32_t> DecodeWhole(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::size_t n = bytes.size();
  if (n == 1) return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
  std::size_t need = 0;
  char32_t c = 0;
  // The smallest code point that needs this many bytes. E0 80 A0 would decode to 0x20, below
  // 0x800, and is refused as overlong.
  char32_t min = 0;
  if (byte(0) >= 0xC2 && byte(0) <= 0xDF) {
    need = 2, c = byte(0) & 0x1F, min = 0x80;
  } else if (byte(0) >= 0xE0 && byte(0) <= 0xEF) {
    need = 3, c = byte(0) & 0x0F, min = 0x800;
  } else if (byte(0) >= 0xF0 && byte(0) <= 0xF4) {
    need = 4, c = byte(0) & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (n != need) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000, a white-space
    // character.
    c = c << 6 | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// Length of the white-space character that starts `text`, or 0.
std::size_t LeadingSpace(std::string_view text) {
  // No proper prefix of a well-formed sequence is itself well formed, so the first length that
  // decodes is the character's.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    if (auto c = DecodeWhole(text.substr(0, len))) return IsSpace(*c) ? len : 0;
  }
  return 0;
}

// Length of the white-space character that ends `text`, or 0.
std::size_t TrailingSpace(std::string_view text) {
  // For a text ending in C2 A0, A0 alone does not decode, but both bytes give 0xA0 and a length of
  // 2.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    if (auto c = DecodeWhole(text.substr(text.size() - len))) return IsSpace(*c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSecret(std::string_view content) {
  while (std::size_t len = LeadingSpace(content)) content.remove_prefix(len);
  while (std::size_t len = TrailingSpace(content)) content.remove_suffix(len);
  // Empty if the content was all white space, which loadSecrets then refuses.
  return content;
}

}  // namespace verdane::auth
