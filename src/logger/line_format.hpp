#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace verdane::logger {

// The time in the process's local time zone, e.g. "2024-05-01T13:04:05.123+0200", or with "Z"
// in place of the offset when the zone is UTC.
std::string FormatTime(std::chrono::system_clock::time_point time);

// "<last directory>/<file>:<line>" of the calling source file; the whole name when it has no
// directory.
std::string FormatCaller(std::string_view file, std::uint_least32_t line);

// The fields as a JSON object: {"key": "text", "n": 1}.
void AppendFields(std::string& out, const std::vector<Field>& fields);

struct LineOptions {
  bool caller = false;  // print the caller between the level and the message
  bool stack = false;   // print the record's stack, when it carries one, after the message
};

// One record as one console line, ending in a line feed: time, level, [caller], message,
// [fields], tab-separated; then the stack on the lines below when asked for.
std::string FormatLine(const Entry& entry, const LineOptions& options);

}  // namespace verdane::logger
