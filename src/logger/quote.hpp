#pragma once

#include <string>
#include <string_view>

namespace verdane::logger {

// The text in double quotes, with quotes, backslashes, control characters and bytes that are not
// UTF-8 escaped by a backslash, so an output name cannot break the line that reports it.
std::string QuoteText(std::string_view text);

}  // namespace verdane::logger
