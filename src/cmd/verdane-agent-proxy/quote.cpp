/*
 * Escapes in one pass, byte by byte, so the bytes of a multi-byte UTF-8 character come out
 * unchanged.
 */
#include "cmd/verdane-agent-proxy/quote.hpp"

#include <fmt/format.h>

namespace verdane::cmd {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the test
  // for control characters below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control bytes without a short form get two hex digits, zero-padded: 0x01 becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace verdane::cmd
