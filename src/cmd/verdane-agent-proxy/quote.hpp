#pragma once

#include <string>
#include <string_view>

namespace verdane::cmd {

// The text in double quotes with double quotes, backslashes and non-printable characters
// escaped by a backslash, so an odd build version cannot break the start line.
std::string Quote(std::string_view text);

}  // namespace verdane::cmd
