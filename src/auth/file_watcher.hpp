#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "errors/error.hpp"

namespace verdane::auth {

// What happened to a watched file, as a bit set.
enum WatchOp : unsigned {
  kOpCreate = 1,
  kOpWrite = 2,
  kOpRemove = 4,
  kOpRename = 8,
  kOpChmod = 16,
};

// The set as "CREATE|REMOVE|WRITE|RENAME|CHMOD" (members in that order), or "[no events]".
std::string WatchOpsText(unsigned ops);

// The operation set of an inotify event mask.
unsigned WatchOpsFromMask(std::uint32_t mask);

struct WatchEvent {
  std::string path;  // the watched path the event is about
  unsigned ops = 0;
};

// What one read of the watcher yields, in order: events and the watcher's own failures (such as
// a queue overflow).
using WatchItem = std::variant<WatchEvent, Error>;

// inotify watches on single files. Reads never block: the owner polls Fd() for readiness.
class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> New();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `path` for creation, writes, removal, renames and attribute changes.
  Status Add(const std::string& path);

  int Fd() const { return fd_; }

  // The items that are ready now (possibly none). A failure means the descriptor itself is no
  // longer usable.
  Result<std::vector<WatchItem>> Read();

 private:
  explicit FileWatcher(int fd) : fd_(fd) {}
  int fd_;
  std::map<int, std::string> paths_;  // watch descriptor -> watched path
};

}  // namespace verdane::auth
