/*
 * Watches single paths through one non-blocking inotify descriptor and turns kernel events into
 * paths with operation sets. Add files each watch descriptor under its path, and Read looks events
 * up in that map. A watch ends once its file is deleted or moved, so following the path further
 * takes another Add. The map has no lock: Add and Read must not overlap.
 */
#include "auth/file_watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace verdane::auth {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;

Error Errno(int code, std::string_view what) {
  std::error_code ec(code, std::generic_category());
  return Error::FromCode(ec, fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

std::string WatchOpsText(unsigned ops) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kOpCreate, "CREATE"}, {kOpRemove, "REMOVE"}, {kOpWrite, "WRITE"},
      {kOpRename, "RENAME"}, {kOpChmod, "CHMOD"},
  };
  // The table's order decides the text, not the bit values: ops 6 gives "REMOVE|WRITE".
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((ops & bit) == 0) continue;
    if (!text.empty()) text.push_back('|');
    text += name;
  }
  return text.empty() ? "[no events]" : text;
}

unsigned WatchOpsFromMask(std::uint32_t mask) {
  unsigned ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

Result<std::unique_ptr<FileWatcher>> FileWatcher::New() {
  // Non-blocking mode is what ends the loop in Read, through EAGAIN once the queue is empty.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errno(errno, "inotify_init1"));
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd));
}

FileWatcher::~FileWatcher() {
  ::close(fd_);
}

Status FileWatcher::Add(const std::string& path) {
  int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) return Fail(Errno(errno, fmt::format("add watch {}", path)));
  // inotify returns the same descriptor for the same inode, so a second path to one file replaces
  // the first.
  paths_[wd] = path;
  return {};
}

Result<std::vector<WatchItem>> FileWatcher::Read() {
  std::vector<WatchItem> items;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return items;
      return Fail(Errno(errno, "read inotify events"));
    }
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      // A name of `len` bytes may follow the fixed header and has to be stepped over too.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // Tested before the lookup because an overflow event carries descriptor -1, which belongs to
      // no path.
      if (event.mask & IN_Q_OVERFLOW) {
        items.emplace_back(Error::New("inotify event queue overflowed"));
        continue;
      }
      auto it = paths_.find(event.wd);
      if (it == paths_.end()) continue;  // a watch that was already given up
      if (event.mask & IN_IGNORED) {
        paths_.erase(it);
        continue;
      }
      items.emplace_back(WatchEvent{it->second, WatchOpsFromMask(event.mask)});
      // A file that was removed or moved away is no longer at the watched path; events of its
      // inode elsewhere would be reported under a path they no longer concern.
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The result is ignored, since after a deletion the kernel drops the watch itself. The
        // IN_IGNORED that follows finds no entry and is skipped.
        inotify_rm_watch(fd_, event.wd);
        paths_.erase(it);
      }
    }
  }
}

}  // namespace verdane::auth
