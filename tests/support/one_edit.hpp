#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace verdane::testing {

// Calls `check` with every text one edit away from `seed`: each byte removed, and each byte of
// `alphabet` inserted at every position or put in place of every byte. For holding a fast reader
// of the usual inputs to the general one on everything near those inputs.
template <class Check>
void ForEachOneEditAway(const std::string& seed, std::string_view alphabet, Check check) {
  for (std::size_t at = 0; at <= seed.size(); ++at) {
    if (at < seed.size()) {
      std::string removed = seed;
      removed.erase(at, 1);
      check(removed);
    }
    for (char c : alphabet) {
      std::string inserted = seed;
      inserted.insert(at, 1, c);
      check(inserted);
      if (at < seed.size()) {
        std::string replaced = seed;
        replaced[at] = c;
        check(replaced);
      }
    }
  }
}

}  // namespace verdane::testing
