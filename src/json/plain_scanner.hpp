#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace verdane::json {

// The steps of a one-pass reader for the usual shape of a record: JSON text whose strings are
// plain printable ASCII without escapes and whose numbers are short integers. A step that finds
// anything else says no and leaves the text to the general reader, which then decides, so a
// one-pass reader built on these gives the general reader's result or none.
class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The next byte is `c` (not taken).
  bool Sees(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // The next byte can begin a number.
  bool SeesNumber() const {
    return pos_ < text_.size() &&
           (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9'));
  }

  // Called between every two tokens: forced inline, since a call per token costs a fifth of a
  // usual body's reading, and the compiler would not inline it by itself.
  [[gnu::always_inline]] void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Take(char c) {
    if (!Sees(c)) return false;
    ++pos_;
    return true;
  }

  bool TakeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string literal of bytes that stand for themselves.
  bool PlainText(std::string_view& out) {
    if (!Take('"')) return false;
    const std::size_t start = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
    }
    return false;
  }

  // An integer of at most 15 digits, which a double holds exactly, so that it reads as the
  // general reader's numbers do; its sign apart, so that "-0" stays a negative zero where it
  // becomes a double. A leading zero stands alone, as in JSON; a fraction or an exponent is not
  // taken.
  bool Integer(std::int64_t& magnitude, bool& negative) {
    negative = Take('-');
    const std::size_t start = pos_;
    std::int64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      if (++pos_ - start > 15) return false;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    if (Sees('.') || Sees('e') || Sees('E')) return false;
    magnitude = value;
    return true;
  }

  // An object, the scanner then past it: each member's name is handed to `member(name)` with the
  // scanner at its value, which `member` takes, saying whether it could. What follows the object
  // is left as it is.
  template <class Member>
  bool Members(Member&& member) {
    SkipSpace();
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      std::string_view name;
      if (!PlainText(name)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!member(name)) return false;
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

  // A list, the scanner then past it: `element()` is called with the scanner at each element,
  // which it takes, saying whether it could.
  template <class Element>
  bool Elements(Element&& element) {
    if (!Take('[')) return false;
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      if (!element()) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace verdane::json
