#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "json/value.hpp"

namespace verdane::json {

// Objects and lists nested deeper than this are refused.
inline constexpr int kMaxDepth = 10000;

// Reads the first JSON value of `text`; whatever follows it is ignored (request bodies).
Result<Value> ReadFirst(std::string_view text);

// Reads exactly one JSON value, white space around it allowed (agent lines, token parts).
Result<Value> ReadExactly(std::string_view text);

// A record's members in document order, duplicates kept, so a record decoder can apply
// "later occurrence wins" across differently-cased spellings. Nested values are ordinary values.
using Member = std::pair<std::string, Value>;
using Members = std::vector<Member>;

// The top-level value must be an object (its members) or null (std::nullopt); anything else fails.
Result<std::optional<Members>> ReadRecordFirst(std::string_view text);
Result<std::optional<Members>> ReadRecordExactly(std::string_view text);

// As above, for a record with the given fields: members naming none of them (see
// MemberNameMatches) are checked for syntax only and left out, so a number out of a double's
// range in a member the record ignores does not fail the read.
Result<std::optional<Members>> ReadRecordFirst(std::string_view text,
                                               std::span<const std::string_view> fields);
Result<std::optional<Members>> ReadRecordExactly(std::string_view text,
                                                 std::span<const std::string_view> fields);

// Whether a record member spelled `name` names the field `field`: exactly, or failing that
// without regard to letter case.
bool MemberNameMatches(std::string_view name, std::string_view field);

// Field decoders for records, called once per occurrence of the member, in document order. A
// value of the wrong type is a failure whose text names the field.
//
// Text: a later occurrence replaces an earlier one; null leaves the field as it stands (absent,
// unless an earlier occurrence set it).
Status DecodeText(std::string_view field, const Value& value, std::optional<std::string>& out);
// List of text: a later occurrence replaces the whole list; null makes the field absent. A null
// element keeps the element at its position from the earlier occurrence, else it is empty.
Status DecodeTextList(std::string_view field, const Value& value,
                      std::optional<std::vector<std::string>>& out);
// An object-valued field: members of a later occurrence are merged into the earlier ones, the
// later winning on equal names; null makes the field absent.
Status DecodeObjectMerge(std::string_view field, const Value& value, std::optional<Object>& out);

// The same three, taking what they keep out of `value` instead of copying it.
Status DecodeText(std::string_view field, Value&& value, std::optional<std::string>& out);
Status DecodeTextList(std::string_view field, Value&& value,
                      std::optional<std::vector<std::string>>& out);
Status DecodeObjectMerge(std::string_view field, Value&& value, std::optional<Object>& out);

}  // namespace verdane::json
