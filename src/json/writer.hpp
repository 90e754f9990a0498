#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "json/value.hpp"

namespace verdane::json {

// Appends `text` as a JSON string: quotes, backslash escapes, \u003c \u003e \u0026, \u2028 and
// \u2029, and \ufffd for every byte that is not part of valid UTF-8.
void AppendString(std::string& out, std::string_view text);

// As AppendString, and further escapes what a reader of text lines may split on or what reorders
// a line on screen: DEL, the C1 controls (U+0080 to U+009F, among them U+0085) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069). For
// records read one line at a time, such as the access log.
void AppendLineSafeString(std::string& out, std::string_view text);

// Appends a number in its shortest round-trip form: plain from 1e-6 up to (not including) 1e21,
// else exponent form such as 1e+21 or 1.5e-7. Fails for NaN and infinities.
Status AppendNumber(std::string& out, double number);

// Appends a value compactly; objects come out in ascending byte order of their member names.
Status AppendValue(std::string& out, const Value& value);

// Appends an object as AppendValue would, without wrapping it in a Value first.
Status AppendObject(std::string& out, const Object& object);

// The compact text of a value.
Result<std::string> Write(const Value& value);

}  // namespace verdane::json
