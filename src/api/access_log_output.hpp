#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace verdane::api {

// Where the access log's lines go: a file opened for appending, or standard output or error.
// It writes whole lines and nothing else, and never waits for the output longer than its caller
// allows. The caller serialises writes.
class AccessLogOutput {
 public:
  // What one write did. A line is either in the output whole or counted as dropped.
  struct Written {
    std::size_t droppedLines = 0;
    std::optional<Error> failure;  // why lines were dropped
  };

  // Opens an output named in the forms of the log outputs ("stdout", "stderr", a path or a file
  // URL). A file is opened for appending without waiting and made 0640 (less the umask) when
  // missing; a symbolic link at its path is refused, and so is a FIFO that nobody reads.
  static Result<std::unique_ptr<AccessLogOutput>> Open(std::string_view name);

  ~AccessLogOutput();
  AccessLogOutput(const AccessLogOutput&) = delete;
  AccessLogOutput& operator=(const AccessLogOutput&) = delete;

  // Writes `lines`, whole lines each ending in a line feed. A file gets them in one `write`; a
  // pipe, socket or terminal in pieces of whole lines that fit its atomic write size, so that a
  // line is never split by another writer's. While the output has no room, each piece waits for
  // it at most `patience`, and never past `giveUpAt` (one try at least): a slow reader is waited
  // for, one that stopped is not. The lines not written when the output refuses or stalls are
  // dropped. When a write was cut inside a line, the next one begins with a line feed, so that the
  // cut line never joins a later one.
  Written Write(std::string_view lines, std::chrono::milliseconds patience,
                std::chrono::steady_clock::time_point giveUpAt);

 private:
  AccessLogOutput(int fd, bool owned, bool inPieces, std::string name);

  // Writes `bytes` until all are out, the output refuses, or it has had no room for `patience`
  // or at `giveUpAt`. Returns how many went out.
  std::size_t WriteBytes(std::string_view bytes, std::chrono::milliseconds patience,
                         std::chrono::steady_clock::time_point giveUpAt,
                         std::optional<Error>& failure);

  const int fd_;
  const bool owned_;
  const bool inPieces_;  // not a regular file: pieces of at most the atomic write size
  const std::string name_;
  bool cutInsideLine_ = false;  // the last write ended inside a line
};

}  // namespace verdane::api
