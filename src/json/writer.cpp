#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "json/utf8.hpp"
#include "json/written_as_is.hpp"

namespace verdane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// The escape for an ASCII byte, or nullptr when the byte goes out as itself. Control bytes
// without a short form are handled by the caller.
const char* ShortEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool NeedsNoEscape(char c) {
  return kWrittenAsIs[static_cast<unsigned char>(c)];
}

// Characters that a reader splitting text into lines may take for a line end, or that turn the
// order of the text around when it is shown: C1 controls (U+0085 is a line end to some readers),
// and the bidirectional embeddings, overrides and isolates.
bool BreaksLines(char32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9F) ||
         (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

template <bool kForLines>
void AppendStringAs(std::string& out, std::string_view text) {
  const auto asIs = [](char c) { return NeedsNoEscape(c) && (!kForLines || c != '\x7f'); };
  // Most texts (names, command words, paths) need no escape at all: they go over in one piece.
  std::size_t i = 0;
  while (i < text.size() && asIs(text[i])) ++i;
  if (i == text.size()) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* to = out.data() + at;
    *to = '"';
    // An empty view may have no data at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(to + 1, text.data(), text.size());
    to[text.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (const char* escape = ShortEscape(byte)) {
        out += escape;
        ++i;
      } else if (!asIs(text[i])) {
        // Control bytes; angle brackets and ampersand so that a reply never reads as markup.
        AppendUnicodeEscape(out, byte);
        ++i;
      } else {
        // Bytes that need no escape go over in one piece.
        std::size_t end = i + 1;
        while (end < text.size() && asIs(text[end])) ++end;
        out.append(text.substr(i, end - i));
        i = end;
      }
      continue;
    }
    const utf8::Decoded decoded = utf8::DecodeFirst(text.substr(i));
    if (decoded.length == 0) {
      AppendUnicodeEscape(out, utf8::kReplacement);
      ++i;
      continue;
    }
    // Line and paragraph separators end a line in script sources that embed the text.
    if (decoded.code_point == 0x2028 || decoded.code_point == 0x2029 ||
        (kForLines && BreaksLines(decoded.code_point))) {
      AppendUnicodeEscape(out, decoded.code_point);
    } else {
      out.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  AppendStringAs</*kForLines=*/false>(out, text);
}

void AppendLineSafeString(std::string& out, std::string_view text) {
  AppendStringAs</*kForLines=*/true>(out, text);
}

Status AppendNumber(std::string& out, double number) {
  if (std::isnan(number)) return Fail(Error::New("unsupported value: NaN"));
  if (std::isinf(number)) {
    return Fail(Error::New(number > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"));
  }
  // An integer that a double holds exactly (below 2^53) comes out of the form below as its
  // digits; written as such at once, as parameters such as counts and ids usually are. Negative
  // zero, written "-0", takes the general path.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (std::fabs(number) < kExactIntegers && number == std::trunc(number) &&
      !(number == 0 && std::signbit(number))) {
    char digits[24];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(number));
    out.append(digits, written.ptr);
    return {};
  }
  // The shortest digits that read back to the same double, as d.ddde±x; placed below in the
  // form the magnitude asks for. (Fixed-form conversion would print every exact digit of a
  // large integer, 999999999999999868928 rather than 999999999999999900000.)
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  if (result.ec != std::errc{}) return Fail(Error::New("number does not fit the output buffer"));
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const char exponent_sign = text[e + 1];
  std::string_view exponent_digits = text.substr(e + 2);
  while (exponent_digits.size() > 1 && exponent_digits.front() == '0') {
    exponent_digits.remove_prefix(1);
  }

  const double magnitude = std::fabs(number);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exponent_sign);
    out.append(exponent_digits);
    return {};
  }

  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // past the "d."
  int exponent = 0;
  for (char c : exponent_digits) exponent = exponent * 10 + (c - '0');
  if (exponent_sign == '-') exponent = -exponent;

  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return {};
}

namespace {

// Writes `value`, or with `value` null the members of `object`. Lists and objects being
// written are kept innermost last on an explicit stack rather than by recursion, since values
// may be nested kMaxDepth deep; the usual shallow value needs no allocation for it.
Status AppendNested(std::string& out, const Value* value, const Object* object) {
  struct Frame {
    const Array* array = nullptr;
    const Object* object = nullptr;
    std::size_t index = 0;
    Object::const_iterator member{};
  };
  boost::container::small_vector<Frame, 16> stack;

  // Writes a scalar whole, or opens a container and leaves its contents to the loop below.
  auto begin = [&out, &stack](const Value& v) -> Status {
    if (v.IsArray()) {
      out.push_back('[');
      stack.push_back({&v.AsArray()});
    } else if (v.IsObject()) {
      out.push_back('{');
      stack.push_back({nullptr, &v.AsObject(), 0, v.AsObject().begin()});
    } else if (v.IsString()) {
      AppendString(out, v.AsString());
    } else if (v.IsNumber()) {
      return AppendNumber(out, v.AsNumber());
    } else if (v.IsBool()) {
      out += v.AsBool() ? "true" : "false";
    } else {
      out += "null";
    }
    return {};
  };

  if (value != nullptr) {
    if (auto status = begin(*value); !status) return status;
  } else {
    out.push_back('{');
    stack.push_back({nullptr, object, 0, object->begin()});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Value* next = nullptr;
    if (frame.array != nullptr) {
      const Array& elements = *frame.array;
      if (frame.index == elements.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (frame.index > 0) out.push_back(',');
      next = &elements[frame.index++];
    } else {
      const Object& members = *frame.object;
      if (frame.member == members.end()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (frame.member != members.begin()) out.push_back(',');
      AppendString(out, frame.member->first);
      out.push_back(':');
      next = &frame.member->second;
      ++frame.member;
    }
    if (auto status = begin(*next); !status) return status;
  }
  return {};
}

}  // namespace

Status AppendValue(std::string& out, const Value& value) {
  return AppendNested(out, &value, nullptr);
}

Status AppendObject(std::string& out, const Object& object) {
  return AppendNested(out, nullptr, &object);
}

Result<std::string> Write(const Value& value) {
  std::string out;
  if (auto status = AppendValue(out, value); !status) return Fail(status.error());
  return out;
}

}  // namespace verdane::json
