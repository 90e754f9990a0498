#pragma once

#include <string_view>

namespace verdane::auth {

// The secret a file holds: its content without leading and trailing white space (the ASCII
// blanks and, in content that is not pure ASCII, every Unicode white-space character). The
// bytes between stay exactly as they are.
std::string_view TrimSecret(std::string_view content);

}  // namespace verdane::auth
