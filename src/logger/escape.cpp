/*
 * Walks the text once from left to right and appends its escaped form to what the string already
 * holds, looking up ASCII bytes in the rules' table and passing higher bytes through or checking
 * them as UTF-8.
 */
#include "logger/escape.hpp"

#include "json/utf8.hpp"

namespace verdane::logger {

void AppendEscaped(std::string& out, std::string_view text, const EscapeRules& rules) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view numeric = rules.numeric_;
  const auto appendNumeric = [&out, numeric](unsigned char byte) {
    out += numeric;
    // High half first: byte 0x1f gives the digits 1 and f.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      std::size_t length = 1;
      if (rules.onlyUtf8_) {
        length = json::utf8::DecodeFirst(text.substr(i)).length;
        // Length 0 means no well-formed sequence starts here. Only this one byte is escaped and
        // decoding resumes at the next, so the loop still advances.
        if (length == 0) {
          appendNumeric(byte);
          ++i;
          continue;
        }
      }
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // The byte is below 0x80 here, which keeps the index inside the 128 entries.
    const char form = rules.ascii_[byte];
    if (form == EscapeRules::kAsIs) {
      out.push_back(static_cast<char>(byte));
    } else if (form == EscapeRules::kNumeric) {
      appendNumeric(byte);
    } else {
      out.push_back('\\');
      out.push_back(form);
    }
    ++i;
  }
}

}  // namespace verdane::logger
