#pragma once

namespace verdane::json {

// The character's simple case folding (one character to one character, CaseFolding.txt statuses
// C and S); a character without one folds to itself.
char32_t SimpleCaseFold(char32_t code_point);

}  // namespace verdane::json
