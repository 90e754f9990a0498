#include "json/written_form.hpp"

#include <array>
#include <cstddef>

#include "json/written_as_is.hpp"

namespace verdane::json {

namespace {

// Up to this many digits an integer is a double exactly, and the writer's shortest form of that
// double is the integer itself.
constexpr std::size_t kMaxIntegerDigits = 15;
constexpr std::size_t kMaxNesting = 64;

// The bytes the writer puts into a text as themselves, DEL left out to stay on the safe side.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table = kWrittenAsIs;
  table[0x7F] = false;
  return table;
}();

bool Plain(char c) {
  return kPlain[static_cast<unsigned char>(c)];
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Run() {
    if (!Take('{')) return false;
    if (!Open(/*object=*/true)) return false;
    for (;;) {
      Frame& frame = stack_[depth_ - 1];
      if (Take(frame.object ? '}' : ']')) {
        --depth_;
        if (depth_ == 0) return at_ == text_.size();
        continue;
      }
      if (frame.any && !Take(',')) return false;
      if (frame.object) {
        std::string_view name;
        if (!Text(name)) return false;
        // Strictly ascending: a repeated name would be dropped by reading, a disordered one moved.
        if (frame.any && !(frame.Last() < name)) return false;
        frame.lastName = name.data();
        frame.lastNameSize = name.size();
        if (!Take(':')) return false;
      }
      frame.any = true;
      if (!Value()) return false;
    }
  }

 private:
  // Trivial, so that the stack below is not cleared for every reply: a frame is set whole when
  // it is opened. The last name is kept as its start and length for the same reason.
  struct Frame {
    bool object;
    bool any;
    const char* lastName;
    std::size_t lastNameSize;
    std::string_view Last() const { return {lastName, lastNameSize}; }
  };

  bool Take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool Open(bool object) {
    if (depth_ == kMaxNesting) return false;
    stack_[depth_++] = Frame{object, /*any=*/false, nullptr, 0};
    return true;
  }

  bool Value() {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        ++at_;
        return Open(/*object=*/true);
      case '[':
        ++at_;
        return Open(/*object=*/false);
      case '"': {
        std::string_view ignored;
        return Text(ignored);
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Integer();
    }
  }

  bool Text(std::string_view& content) {
    if (!Take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && Plain(text_[at_])) ++at_;
    content = text_.substr(start, at_ - start);
    return Take('"');
  }

  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Written back unchanged: no fraction, exponent or leading zero, and no "-0".
  bool Integer() {
    const bool negative = Take('-');
    const std::size_t start = at_;
    while (at_ < text_.size() && Digit(text_[at_])) ++at_;
    const std::size_t digits = at_ - start;
    if (digits == 0 || digits > kMaxIntegerDigits) return false;
    if (text_[start] == '0') return digits == 1 && !negative;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<Frame, kMaxNesting> stack_;
  std::size_t depth_ = 0;
};

}  // namespace

bool IsWrittenForm(std::string_view text) {
  return Scanner(text).Run();
}

}  // namespace verdane::json
