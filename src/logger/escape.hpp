#pragma once

#include <array>
#include <string>
#include <string_view>

namespace verdane::logger {

// How AppendEscaped writes each byte, so that a text cannot break the line or the quotes it is
// put in: every ASCII byte goes out as it is, as a backslash and a letter, or in the numeric
// form (a prefix and two lower-case hex digits); a byte from 0x80 up goes out as it is, or in
// the numeric form where it does not stand in well-formed UTF-8 (OnlyUtf8). The rules are built
// where they are used, as constants.
class EscapeRules {
 public:
  // `numeric` begins the numeric form: "\\x" gives \x1b.
  constexpr explicit EscapeRules(std::string_view numeric) : numeric_(numeric) {}

  // `byte` as a backslash and `letter`.
  constexpr EscapeRules Letter(char byte, char letter) const {
    EscapeRules rules = *this;
    rules.ascii_[static_cast<unsigned char>(byte)] = letter;
    return rules;
  }
  // `byte` in the numeric form.
  constexpr EscapeRules Numeric(char byte) const { return Letter(byte, kNumeric); }
  // The control bytes below 0x20 without a letter of their own, in the numeric form.
  constexpr EscapeRules Controls() const {
    EscapeRules rules = *this;
    for (std::size_t byte = 0; byte < 0x20; ++byte) {
      if (rules.ascii_[byte] == kAsIs) rules.ascii_[byte] = kNumeric;
    }
    return rules;
  }
  constexpr EscapeRules OnlyUtf8() const {
    EscapeRules rules = *this;
    rules.onlyUtf8_ = true;
    return rules;
  }

 private:
  friend void AppendEscaped(std::string& out, std::string_view text, const EscapeRules& rules);

  static constexpr char kAsIs = 0;
  static constexpr char kNumeric = 1;

  std::array<char, 128> ascii_{};
  std::string_view numeric_;
  bool onlyUtf8_ = false;
};

// Appends `text` escaped by `rules`.
void AppendEscaped(std::string& out, std::string_view text, const EscapeRules& rules);

}  // namespace verdane::logger
