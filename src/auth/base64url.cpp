/*
 * Converts between raw bytes and unpadded URL-safe base64 text, three bytes to four symbols.
 * Encoding appends to a caller's string, and the form that returns a string wraps it. Decoding
 * looks each symbol up in a table built at compile time from the same alphabet, so the two
 * directions cannot disagree. It skips line breaks and refuses any other byte outside the
 * alphabet, "=" included, naming its position.
 */
#include "auth/base64url.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace verdane::auth {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  // Zero cannot mark a missing symbol, since it is the value of 'A'.
  for (auto& entry : map) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

constexpr std::array<std::uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error IllegalAt(std::size_t position) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", position));
}

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  AppendBase64URL(out, bytes);
  return out;
}

// `bytes` must not point into `out`: the resize may move its storage.
void AppendBase64URL(std::string& out, std::string_view bytes) {
  // Sized once and written through a pointer: a token is encoded on every issue.
  const std::size_t start = out.size();
  out.resize(start + EncodedSize(bytes.size()));
  char* next = out.data() + start;
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    next[0] = kAlphabet[group >> 18 & 0x3F];
    next[1] = kAlphabet[group >> 12 & 0x3F];
    next[2] = kAlphabet[group >> 6 & 0x3F];
    next[3] = kAlphabet[group & 0x3F];
    next += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing bytes count as zero bits: the lone byte 0x41 makes the group 0x410000, written as
  // "QQ".
  std::uint32_t group = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  next[0] = kAlphabet[group >> 18 & 0x3F];
  next[1] = kAlphabet[group >> 12 & 0x3F];
  if (rest == 2) next[2] = kAlphabet[group >> 6 & 0x3F];
}

std::size_t DecodedSizeBound(std::string_view text) {
  // The added 3 covers a cut-short last group: 7 symbols give a bound of 6 and decode to 5 bytes.
  return text.size() / 4 * 3 + 3;
}

// `out` needs room for DecodedSizeBound(text) bytes. A failure may come after earlier groups were
// already written there.
Result<std::size_t> DecodeBase64URL(std::string_view text, char* out) {
  std::size_t length = 0;
  std::size_t si = 0;
  // One group of up to four symbols per pass; a group cut short at the end yields fewer bytes.
  while (si < text.size()) {
    std::array<std::uint32_t, 4> symbols{};
    int count = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == text.size()) {
        // A single symbol carries only six bits: not even one byte.
        if (j == 1) return Fail(IllegalAt(si - 1));
        count = j;
        break;
      }
      unsigned char c = static_cast<unsigned char>(text[si]);
      ++si;
      if (kDecodeMap[c] != kInvalid) {
        symbols[j] = kDecodeMap[c];
        continue;
      }
      if (c == '\n' || c == '\r') {
        --j;  // skipped: the group still needs this symbol
        continue;
      }
      return Fail(IllegalAt(si - 1));
    }
    if (count == 0) break;  // only line breaks were left
    // Symbols not read stay zero, so "QQ" gives 0x410000 with a count of 2, and only the byte 0x41
    // is written.
    std::uint32_t group = symbols[0] << 18 | symbols[1] << 12 | symbols[2] << 6 | symbols[3];
    out[length++] = static_cast<char>(group >> 16 & 0xFF);
    if (count >= 3) out[length++] = static_cast<char>(group >> 8 & 0xFF);
    if (count == 4) out[length++] = static_cast<char>(group & 0xFF);
  }
  return length;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string out(DecodedSizeBound(text), '\0');
  auto length = DecodeBase64URL(text, out.data());
  if (!length) return Fail(length.error());
  out.resize(*length);
  return out;
}

}  // namespace verdane::auth
