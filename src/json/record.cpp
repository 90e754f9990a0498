#include <fmt/format.h>

#include "json/case_folding.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"

namespace verdane::json {

namespace {

// Decodes the next character; a byte outside well-formed UTF-8 counts as a replacement character.
char32_t NextCharacter(std::string_view& text) {
  const utf8::Decoded decoded = utf8::DecodeFirst(text);
  if (decoded.length == 0) {
    text.remove_prefix(1);
    return utf8::kReplacement;
  }
  text.remove_prefix(decoded.length);
  return decoded.code_point;
}

// What SimpleCaseFold gives for an ASCII character.
unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

const char* KindName(const Value& value) {
  if (value.IsNull()) return "null";
  if (value.IsBool()) return "a boolean";
  if (value.IsNumber()) return "a number";
  if (value.IsString()) return "text";
  if (value.IsArray()) return "a list";
  return "an object";
}

Error WrongType(std::string_view field, std::string_view wanted, const Value& value) {
  return Error::New(fmt::format("field \"{}\" must be {}, not {}", field, wanted, KindName(value)));
}

}  // namespace

bool MemberNameMatches(std::string_view name, std::string_view field) {
  if (name == field) return true;
  // Names are mostly told apart by a first ASCII character already, and two ASCII characters
  // fold alike exactly when their lower cases are the same.
  if (!name.empty() && !field.empty()) {
    const auto first = static_cast<unsigned char>(name.front());
    const auto other = static_cast<unsigned char>(field.front());
    if (first < 0x80 && other < 0x80 && AsciiLower(first) != AsciiLower(other)) return false;
  }
  while (!name.empty() && !field.empty()) {
    if (SimpleCaseFold(NextCharacter(name)) != SimpleCaseFold(NextCharacter(field))) return false;
  }
  return name.empty() && field.empty();
}

Status DecodeText(std::string_view field, const Value& value, std::optional<std::string>& out) {
  return DecodeText(field, Value(value), out);
}

Status DecodeTextList(std::string_view field, const Value& value,
                      std::optional<std::vector<std::string>>& out) {
  return DecodeTextList(field, Value(value), out);
}

Status DecodeObjectMerge(std::string_view field, const Value& value, std::optional<Object>& out) {
  return DecodeObjectMerge(field, Value(value), out);
}

Status DecodeText(std::string_view field, Value&& value, std::optional<std::string>& out) {
  // A null member leaves the field as an earlier occurrence set it, or absent.
  if (value.IsNull()) return {};
  if (!value.IsString()) return Fail(WrongType(field, "text", value));
  out = std::move(value.AsString());
  return {};
}

Status DecodeTextList(std::string_view field, Value&& value,
                      std::optional<std::vector<std::string>>& out) {
  if (value.IsNull()) {
    out.reset();
    return {};
  }
  if (!value.IsArray()) return Fail(WrongType(field, "a list of text", value));
  Array& elements = value.AsArray();
  std::vector<std::string> words;
  words.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Value& element = elements[i];
    if (element.IsString()) {
      words.push_back(std::move(element.AsString()));
    } else if (element.IsNull()) {
      // Like a null member, a null element leaves its position as an earlier occurrence of the
      // member set it, or empty.
      words.push_back(out && i < out->size() ? (*out)[i] : std::string());
    } else {
      return Fail(Error::New(fmt::format("field \"{}\" must be a list of text, not hold {}", field,
                                         KindName(element))));
    }
  }
  out = std::move(words);
  return {};
}

Status DecodeObjectMerge(std::string_view field, Value&& value, std::optional<Object>& out) {
  if (value.IsNull()) {
    out.reset();
    return {};
  }
  if (!value.IsObject()) return Fail(WrongType(field, "an object", value));
  if (!out) {
    out.emplace(std::move(value.AsObject()));
    return {};
  }
  for (auto& [name, member] : value.AsObject()) out->insert_or_assign(name, std::move(member));
  return {};
}

}  // namespace verdane::json
