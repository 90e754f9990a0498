#pragma once

#include <string>

namespace verdane::auth {

// Overwrites every byte the string owns (its whole capacity, not only its current length) so
// that secret material does not linger in freed heap or in a small-string buffer.
void WipeString(std::string& text);

}  // namespace verdane::auth
