#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace verdane::logger {

// Tag name to tag value, as every event carries them.
using SentryTags = std::map<std::string, std::string>;

// Reads the host's tags file, a JSON object. Members named "name", "version", "firewall" and
// "strategy" are left out. A file that cannot be read or is not an object gives no tags and an
// error record through S; a file holding null gives no tags and no record. Never fails.
SentryTags LoadSentryTags(const std::string& path);

// A member's value as tag text: texts unchanged, null empty, booleans "true"/"false", numbers in
// their shortest form (exponent form outside 1e-4 <= |x| < 1e6, e.g. "1.5e+06"), arrays and
// objects as "[a b]" and "[name:value ...]".
std::string RenderTagValue(const json::Value& value);

}  // namespace verdane::logger
