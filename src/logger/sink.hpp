#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace verdane::logger {

// One log output: a standard stream or a file opened for appending.
class Sink {
 public:
  virtual ~Sink() = default;
  // Hands `text` to the system in one write, so a line from one record is never split by
  // another's (the caller serialises writers).
  virtual Status Write(std::string_view text) = 0;
  // Asks the system to commit what was written to storage.
  virtual Status Sync() = 0;
};

// Held by every write to standard output or error, this process's sinks and the access log's
// alike, so that a line from one never lands inside a piece of another's.
std::mutex& StandardStreamLock();

// Where an output name points.
struct OutputTarget {
  enum class Kind { Stdout, Stderr, File };
  Kind kind = Kind::File;
  std::string path;  // the file, for Kind::File
};

// Reads an output name: "stdout" and "stderr", an absolute path, or a URL, where a URL without
// a scheme is a path relative to the working directory and a "file" URL names a local file.
// Refuses every other scheme and file URLs with a user, port, query, fragment or remote host.
Result<OutputTarget> ResolveOutput(std::string_view name);

// Opens the output that `name` points to; files are opened for appending and created with
// mode 0666 less the umask when missing.
Result<std::shared_ptr<Sink>> OpenSink(std::string_view name);

// Opens every output; a failure names each output that could not be opened, in the form
// "open sink "<name>": <cause>", joined by "; ".
Result<std::vector<std::shared_ptr<Sink>>> OpenSinks(const std::vector<std::string>& names);

}  // namespace verdane::logger
