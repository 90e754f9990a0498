/*
 * Reads JSON text in one forward pass, keeping the open containers on a stack of its own, so deep
 * nesting does not deepen the call stack. The parser shares one position among its steps: the main
 * loop looks at a value's first byte, hands strings, numbers and literals to their readers, and
 * then places each finished value in the container around it. Reading for a record uses the same
 * loop but gathers the outermost object's members in a separate list, optionally only the wanted
 * ones. The entry points at the end differ in whether text after the value is an error. The first
 * failure ends the read.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "json/utf8.hpp"

namespace verdane::json {

namespace {

// Shared by the checks for text that stops too early, so truncated input gives one message
// wherever it was cut.
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// The four characters JSON allows between tokens; std::isspace would also take vertical tab and
// form feed, and depends on the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// An ASCII byte that stands for itself inside a string literal.
bool IsPlainAscii(char c) {
  // DEL (0x7F) passes as plain, since JSON bars only the bytes below 0x20 from standing raw in a
  // string.
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// Gives 11 for 'b' or 'B', and -1 for anything but a hexadecimal digit, which ReadHex4 turns into
// an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as it appears in an error text; the texts reach logs and 401 bodies, so nothing
// unprintable goes into them raw.
std::string QuoteByte(char c) {
  // Unsigned, so that a byte such as 0xC3 is printed as \xc3 and not as a negative number.
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      return fmt::format("'\\x{:02x}'", byte);
  }
}

// With 'x' and "after array element" the text is: invalid character 'x' after array element.
Error InvalidCharacter(char c, std::string_view context) {
  return Error::New(fmt::format("invalid character {} {}", QuoteByte(c), context));
}

// Whether a number that the converter found out of range lies above the double range (rather
// than below the smallest subnormal). Decided from the decimal position of its first non-zero
// digit, since the converter reports both directions alike.
bool AboveRange(std::string_view number) {
  // The sign says nothing about the magnitude, and would shift the digit positions counted below.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t exp_at = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, exp_at);
  std::int64_t exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view digits = number.substr(exp_at + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // Digits past this bound are dropped, so an exponent of any length cannot overflow; the kept
      // value is already far outside the double range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::size_t int_digits = dot == std::string_view::npos ? mantissa.size() : dot;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (i == dot || mantissa[i] == '0') continue;
    const auto position = static_cast<std::int64_t>(i);
    const auto int_len = static_cast<std::int64_t>(int_digits);
    // The power of ten of the first non-zero digit: in "250" the 2 has 3 - 0 - 1 = 2, in "0.005"
    // the 5 has 1 - 4 = -3, the dot taking up one index.
    const std::int64_t scale = i < int_digits ? int_len - position - 1 : int_len - position;
    // The sign is enough, because the number is already known to be out of range: "1e400" gives
    // 400, above; "0.001e-400" gives -403, below.
    return scale + exponent >= 0;
  }
  // No digit but zero, as in "0e999": the value is zero, whatever the exponent.
  return false;
}

// Holds a view, so the text must outlive the parser. Each reading step starts at its token's first
// byte and on success leaves the position just past what it took; after a failure the position is
// not put back, so a parser that failed is not to be read from again.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Reads one value. With `top_members` set, the members of a top-level object are collected
  // there in document order instead of into the returned value; with `wanted` set too, only
  // those it names, the others being read for syntax alone.
  Result<Value> ReadValue(Members* top_members,
                          std::optional<std::span<const std::string_view>> wanted = {});

  // Fails unless only white space is left.
  Status ExpectEnd() {
    // Follows a successful ReadValue, which stops right behind its value: for "1 2" that read
    // gives 1 and this check fails on the '2'.
    SkipSpace();
    if (pos_ < text_.size()) return Fail(InvalidCharacter(text_[pos_], "after top-level value"));
    return {};
  }

 private:
  // A container still open, with the name of the member whose value is being read; the name stays
  // empty for a list.
  struct Frame {
    Value container;
    std::string name;
  };

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }

  Result<std::string> ReadString();
  Status ReadEscape(std::string& out);
  Result<unsigned> ReadHex4();
  // With `convert` false the literal is only checked, and 0 is returned.
  Result<double> ReadNumber(bool convert);
  Status ReadLiteral(std::string_view word);
  Status ReadName(std::string& name);

  std::string_view text_;
  std::size_t pos_ = 0;
};

Result<Value> Parser::ReadValue(Members* top_members,
                                std::optional<std::span<const std::string_view>> wanted) {
  // Outermost container first; the last one receives the next finished value.
  std::vector<Frame> stack;
  // Room for the usual nesting (a record with a list or an object in it) at once, rather than
  // one reallocation per level.
  stack.reserve(4);
  // Carries a finished value from the upper half of the loop to the lower, and a closed container
  // on to its parent.
  Value value;
  // Whether the top-level member being read is one the caller left out.
  bool skipping = false;
  auto startMember = [&](const std::string& name) {
    // Only the outermost object's own members are judged. Names deeper down leave the flag as it
    // stands, so everything inside a skipped member stays skipped until the next outer name.
    if (top_members == nullptr || !wanted || stack.size() != 1) return;
    skipping = std::none_of(wanted->begin(), wanted->end(),
                            [&](std::string_view field) { return MemberNameMatches(name, field); });
  };
  while (true) {
    // A value begins here.
    SkipSpace();
    // Reached by empty or blank text, and by text cut off after a comma, a colon or an opening
    // bracket.
    if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
    const char c = text_[pos_];
    bool opened = false;
    if (c == '{' || c == '[') {
      // Checked before the container is opened: kMaxDepth nested containers pass, and one more
      // fails even when it is empty.
      if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
        return Fail(Error::New("exceeded max depth"));
      }
      ++pos_;
      SkipSpace();
      const char close = c == '{' ? '}' : ']';
      // An empty container is finished at once and needs no frame. A closing bracket is accepted
      // in place of a value only here, so "[1,]" fails when a value is looked for after the comma.
      if (!AtEnd() && text_[pos_] == close) {
        ++pos_;
        value = c == '{' ? Value(Object{}) : Value(Array{});
      } else {
        // The frame goes on the stack before the name is read, since the name is stored in it and
        // startMember counts the stack's size.
        stack.push_back({c == '{' ? Value(Object{}) : Value(Array{}), {}});
        if (c == '{') {
          if (auto status = ReadName(stack.back().name); !status) return Fail(status.error());
          startMember(stack.back().name);
        }
        // Nothing is finished yet; the loop goes back to read the container's first value.
        opened = true;
      }
    } else if (c == '"') {
      auto text = ReadString();
      if (!text) return Fail(text.error());
      value = Value(std::move(*text));
    } else if (c == '-' || IsDigit(c)) {
      // Inside a skipped member a number is checked for syntax but not converted, so "1e999" there
      // is no error.
      auto number = ReadNumber(!skipping);
      if (!number) return Fail(number.error());
      value = Value(*number);
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto status = ReadLiteral(word); !status) return Fail(status.error());
      value = c == 'n' ? Value(nullptr) : Value(c == 't');
    } else {
      return Fail(InvalidCharacter(c, "looking for beginning of value"));
    }
    if (opened) continue;

    // A value is complete: place it in its container, and close containers as they end.
    while (true) {
      // The outermost value is finished. What follows it has not been looked at; ExpectEnd does
      // that if the caller asks.
      if (stack.empty()) return value;
      Frame& top = stack.back();
      SkipSpace();
      if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
      // A comma leads back to reading a value, while a closing bracket makes the container itself
      // the finished value and goes round again. In "[[1],2]" the 1 enters the inner list, "]"
      // closes that list, it enters the outer one, and the comma leads on to the 2.
      const char next = text_[pos_++];
      if (top.container.IsArray()) {
        top.container.AsArray().push_back(std::move(value));
        if (next == ',') break;
        if (next != ']') return Fail(InvalidCharacter(next, "after array element"));
      } else {
        // The outermost object's container stays empty here and only tells the caller its kind.
        // Unlike in nested objects, a name given twice leaves both members in the list.
        if (top_members != nullptr && stack.size() == 1) {
          if (!skipping) top_members->emplace_back(std::move(top.name), std::move(value));
        } else {
          // A name given twice keeps its later value.
          top.container.AsObject().insert_or_assign(std::move(top.name), std::move(value));
        }
        if (next == ',') {
          // A name must follow the comma, so "{"a":1,}" fails on the brace. The old name has been
          // moved out or is no longer needed, so its place is reused.
          if (auto status = ReadName(top.name); !status) return Fail(status.error());
          startMember(top.name);
          break;
        }
        if (next != '}') return Fail(InvalidCharacter(next, "after object key:value pair"));
      }
      // Moved out before the pop, which destroys the frame that top refers to.
      value = std::move(top.container);
      stack.pop_back();
    }
  }
}

// Takes a member's name and its colon, with the white space around the name, so that the loop in
// ReadValue next stands before the member's value.
Status Parser::ReadName(std::string& name) {
  SkipSpace();
  if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
  if (text_[pos_] != '"') {
    return Fail(InvalidCharacter(text_[pos_], "looking for beginning of object key string"));
  }
  auto text = ReadString();
  if (!text) return Fail(text.error());
  name = std::move(*text);
  SkipSpace();
  if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
  if (text_[pos_] != ':') return Fail(InvalidCharacter(text_[pos_], "after object key"));
  ++pos_;
  return {};
}

// Returns the decoded contents as UTF-8, and expects the position at the opening quote. Malformed
// UTF-8 is replaced and does not fail; a raw control character, a bad escape or a missing closing
// quote does.
Result<std::string> Parser::ReadString() {
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
    const char c = text_[pos_];
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // in the comparison below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      if (auto status = ReadEscape(out); !status) return Fail(status.error());
      continue;
    }
    if (byte < 0x20) return Fail(InvalidCharacter(c, "in string literal"));
    if (byte < 0x80) {
      // Plain ASCII goes over in one piece.
      std::size_t end = pos_ + 1;
      while (end < text_.size() && IsPlainAscii(text_[end])) ++end;
      out.append(text_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    const utf8::Decoded decoded = utf8::DecodeFirst(text_.substr(pos_));
    if (decoded.length == 0) {
      // Each byte outside well-formed UTF-8 stands for one replacement character.
      utf8::Append(out, utf8::kReplacement);
      // Only one byte is passed over, so a well-formed character right after a bad byte is still
      // read whole.
      ++pos_;
    } else {
      out.append(text_.substr(pos_, decoded.length));
      pos_ += decoded.length;
    }
  }
}

// Appends the one character the escape stands for and leaves the position behind it; expects the
// position at the backslash.
Status Parser::ReadEscape(std::string& out) {
  ++pos_;  // the backslash
  if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
  const char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return Fail(InvalidCharacter(c, "in string escape code"));
  }
  auto unit = ReadHex4();
  if (!unit) return Fail(unit.error());
  char32_t code_point = *unit;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) {
    // Only a high surrogate directly followed by an escaped low one makes a character; any
    // other surrogate is replaced, and what follows it is read on its own.
    code_point = utf8::kReplacement;
    // The first unit must be a high surrogate (up to 0xDBFF); a low one standing first never
    // starts a pair.
    if (*unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const std::size_t saved = pos_;
      pos_ += 2;
      auto low = ReadHex4();
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        // Each half carries ten bits: for D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        pos_ = saved;
      }
    }
  }
  utf8::Append(out, code_point);
  return {};
}

// Takes exactly four digits, most significant first: "00e9" gives 0xE9. On failure the position
// may have moved, which is why ReadEscape restores it when only trying for a second half.
Result<unsigned> Parser::ReadHex4() {
  unsigned unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
    const int digit = HexValue(text_[pos_]);
    if (digit < 0) {
      return Fail(InvalidCharacter(text_[pos_], "in \\u hexadecimal character escape"));
    }
    unit = unit * 16 + static_cast<unsigned>(digit);
    ++pos_;
  }
  return unit;
}

// Expects the position at a minus sign or a digit. The JSON form is checked by hand first, because
// std::from_chars would also accept "01" or "1.", which JSON does not allow.
Result<double> Parser::ReadNumber(bool convert) {
  const std::size_t start = pos_;
  if (text_[pos_] == '-') {
    ++pos_;
    if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
    if (!IsDigit(text_[pos_])) return Fail(InvalidCharacter(text_[pos_], "in numeric literal"));
  }
  // A leading zero stands alone; what follows it is judged by the enclosing context.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }
  if (!AtEnd() && text_[pos_] == '.') {
    ++pos_;
    if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
    if (!IsDigit(text_[pos_])) {
      return Fail(InvalidCharacter(text_[pos_], "after decimal point in numeric literal"));
    }
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }
  if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
    if (!IsDigit(text_[pos_])) {
      return Fail(InvalidCharacter(text_[pos_], "in exponent of numeric literal"));
    }
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }
  if (!convert) return 0.0;
  const std::string_view literal = text_.substr(start, pos_ - start);
  double number = 0;
  // Independent of the locale, so the decimal point is a dot everywhere. Out of range, it leaves
  // the number unset and does not say in which direction, hence AboveRange: "1e400" fails,
  // "-1e-400" becomes -0.
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), number);
  if (result.ec == std::errc::result_out_of_range) {
    if (AboveRange(literal)) {
      return Fail(Error::New(fmt::format("number {} is beyond the range of a double", literal)));
    }
    // Too small for a double: it reads as zero, keeping its sign.
    return literal.front() == '-' ? -0.0 : 0.0;
  }
  // The converter must take the whole literal; stopping early would yield the number of a mere
  // prefix.
  if (result.ec != std::errc{} || result.ptr != literal.data() + literal.size()) {
    return Fail(Error::New(fmt::format("number {} cannot be read", literal)));
  }
  return number;
}

// Compares byte by byte to name the first wrong one: "trux" fails on the 'x', expecting 'e'. What
// follows the word is left to the caller, so in "[nullx]" the 'x' is refused as a wrong byte after
// an array element.
Status Parser::ReadLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (AtEnd()) return Fail(Error::New(std::string(kUnexpectedEnd)));
    if (text_[pos_] != word[i]) {
      return Fail(InvalidCharacter(
          text_[pos_], fmt::format("in literal {} (expecting {})", word, QuoteByte(word[i]))));
    }
  }
  return {};
}

// Null gives an empty optional, distinct from an object without members, which gives an empty
// list. Trailing text is checked before the kind, so "[1] x" read exactly fails on the 'x' and not
// for being a list.
Result<std::optional<Members>> ReadRecord(
    std::string_view text, bool exactly,
    std::optional<std::span<const std::string_view>> fields = {}) {
  Parser parser(text);
  Members members;
  // Only a starting size: repeated names can make the list longer than the wanted fields.
  if (fields) members.reserve(fields->size());
  auto value = parser.ReadValue(&members, fields);
  if (!value) return Fail(value.error());
  if (exactly) {
    if (auto status = parser.ExpectEnd(); !status) return Fail(status.error());
  }
  if (value->IsNull()) return std::optional<Members>{};
  // The value itself holds no members at this point; they were collected in the list.
  if (value->IsObject()) return std::optional<Members>(std::move(members));
  const char* kind = value->IsArray()    ? "a list"
                     : value->IsString() ? "text"
                     : value->IsNumber() ? "a number"
                                         : "a boolean";
  return Fail(Error::New(fmt::format("a record must be a JSON object or null, not {}", kind)));
}

}  // namespace

// Text after the value is ignored, even if it is not JSON: "1 x" gives 1.
Result<Value> ReadFirst(std::string_view text) {
  return Parser(text).ReadValue(nullptr);
}

// White space may follow the value; anything else fails the whole read, and the value already read
// is dropped.
Result<Value> ReadExactly(std::string_view text) {
  Parser parser(text);
  auto value = parser.ReadValue(nullptr);
  if (!value) return value;
  if (auto status = parser.ExpectEnd(); !status) return Fail(status.error());
  return value;
}

Result<std::optional<Members>> ReadRecordFirst(std::string_view text) {
  return ReadRecord(text, false);
}

Result<std::optional<Members>> ReadRecordExactly(std::string_view text) {
  return ReadRecord(text, true);
}

// An empty list of fields keeps no member, while the overload without one keeps them all. The rest
// of the object must still be well-formed.
Result<std::optional<Members>> ReadRecordFirst(std::string_view text,
                                               std::span<const std::string_view> fields) {
  return ReadRecord(text, false, fields);
}

// Left-out members and trailing text are both checked, but a left-out number too large for a
// double passes.
Result<std::optional<Members>> ReadRecordExactly(std::string_view text,
                                                 std::span<const std::string_view> fields) {
  return ReadRecord(text, true, fields);
}

}  // namespace verdane::json
