#pragma once

#include <string_view>

namespace verdane::json {

// Whether `text` is an object exactly as the writer would put it out again after reading it:
// compact, members in strictly ascending byte order, texts of printable ASCII that need no
// escape, integers of at most 15 digits, nested at most 64 deep. Such a text can be passed on as
// it is. False only means "not known to be": the caller then reads and writes the value.
bool IsWrittenForm(std::string_view text);

}  // namespace verdane::json
