#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace verdane::auth {

// The URL-safe base64 alphabet without "=" padding, as tokens carry their three parts.
std::string EncodeBase64URL(std::string_view bytes);
// The same appended to `out`, so that a token is put together in one string.
void AppendBase64URL(std::string& out, std::string_view bytes);
// The length of the text `size` bytes encode to.
constexpr std::size_t EncodedSize(std::size_t size) {
  return (size * 4 + 2) / 3;
}

// Decodes unpadded URL-safe base64. A failure reads "illegal base64 data at input byte N", N
// being the zero-based position in `text` where decoding stopped. Line breaks are skipped, and
// the unused low bits of a final partial group are not required to be zero.
Result<std::string> DecodeBase64URL(std::string_view text);

// The same into `out`, which must hold DecodedSizeBound(text) bytes; returns the length written.
std::size_t DecodedSizeBound(std::string_view text);
Result<std::size_t> DecodeBase64URL(std::string_view text, char* out);

}  // namespace verdane::auth
