#pragma once

// Shared by the authentication tests: a log that keeps every record, temporary secret files, and
// tokens built by hand.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "support/temp_dir.hpp"

namespace verdane::auth::testing {

// Every record of the process-wide logger S, as "LEVEL message", debug included. Installed once
// for the whole test program, before any test runs.
class LogCapture {
 public:
  static void Clear();
  static std::vector<std::string> Lines();
  // The number of lines containing `part`.
  static int Count(std::string_view part);
  static bool Contains(std::string_view part) { return Count(part) > 0; }
  // Waits (up to a generous bound, so a broken build fails instead of hanging) until `ready`.
  static bool WaitFor(const std::function<bool()>& ready);
};

using TempDir = verdane::testing::TempDir;

// Writes `content` to `path` in place (truncating it), as an editor or `echo >` would.
void WriteFile(const std::string& path, std::string_view content);

// Sets the modification time of `path` to `seconds` after the epoch, so a test never depends on
// the file system's clock ticking between two writes.
void SetModificationTime(const std::string& path, long seconds);

// A compact token of exactly these header and payload texts, signed with the HMAC that `alg`
// names (HS256, HS384, HS512), or with the given raw signature bytes for any other algorithm.
std::string MakeToken(std::string_view headerJson, std::string_view payloadJson,
                      std::string_view secret, std::string_view alg = "HS256");

// An instant of the test clock: whole seconds after the epoch plus some milliseconds.
inline std::chrono::system_clock::time_point At(long seconds, long millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::milliseconds(millis));
}

}  // namespace verdane::auth::testing
