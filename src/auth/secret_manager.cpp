/*
 * Publishes a pair of secrets read from two files and replaces it while the process runs.
 * NewSecretManager makes the directories, tries a first load and sets up the watches before it
 * starts the thread that runs watch(), which makes the later reloads. A load reads and trims both
 * files, builds a new Secrets object with its keys, stores it in secretsAtomic_ and only then
 * raises generation_; Snapshot reads the two in the opposite order. A load that fails leaves the
 * former pair in place. Shutdown is an eventfd that stays readable once raised, and the destructor
 * joins the thread before it closes that descriptor.
 */
#include "auth/secret_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "auth/secret_text.hpp"
#include "auth/wipe.hpp"
#include "logger/logger.hpp"
#include "runtime/thread_budget.hpp"
#include "runtime/thread_state.hpp"

namespace verdane::auth {

namespace {

// Takes the code as an argument because errno may be overwritten by a close or lstat between the
// failure and the report; such callers save it first.
Error Errno(int code, std::string_view what, std::string_view path) {
  std::error_code ec(code, std::generic_category());
  return Error::FromCode(ec, fmt::format("{} {}: {}", what, path, ec.message()));
}

// The directory that holds `path`: "." for a bare file name, "/" for a file in the root.
std::string ParentDirectory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return ".";
  return parent.string();
}

// Creates `dir` and its missing ancestors with `mode`; existing directories are left alone.
Status MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link that leads to a directory counts as an existing
  // directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errno(ENOTDIR, "mkdir", dir));
  }
  // The parent of "a/b/" is "a/b" to std::filesystem, so the trailing slashes go first to make it
  // "a".
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The recursion ends at an existing directory, at the root (its own parent) or at ".". For
  // "/a/b/c" with only "/a" present, the inner call makes "/a/b" before this one makes "/a/b/c".
  if (std::string parent = ParentDirectory(trimmed); parent != trimmed && parent != ".") {
    if (auto made = MakeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int code = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Errno(code, "mkdir", dir));
  }
  return {};
}

// Returns the raw bytes up to end of file, untrimmed. The caller owns the copy and has to wipe it.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(errno, "open", path));
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Fail(Errno(code, "read", path));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The buffer still holds secret bytes here. A plain memset of memory that is not read again may
  // be optimised away; explicit_bzero may not.
  explicit_bzero(buffer, sizeof buffer);
  return content;
}

// Compares for equality, not order, so a file replaced by one with an earlier modification time
// counts as changed too.
bool SameInstant(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What ends one wait of the watch loop. Only Timeout leads to a comparison of modification times.
struct Timeout {};
struct Stopped {};
using Wake = std::variant<Timeout, Stopped, WatchEvent, Error>;

// Polls with a zero timeout and never reads the eventfd, so the answer comes at once and stays
// true after the first Stop.
bool StopRaised(int stopFd) {
  pollfd fd{stopFd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

}  // namespace

Secrets::~Secrets() {
  WipeString(Current);
  WipeString(Old);
}

namespace {

// Starts at 1 so that the 0 in a fresh SeenSecrets matches no store.
std::atomic<std::uint64_t> nextManagerId{1};
// Starts at 1 because VerifiedTokens marks an empty slot with serial 0.
std::atomic<std::uint64_t> nextPairSerial{1};

// The pair this thread last took from a store, kept in the thread's state. Holding it keeps the
// pair's secrets unwiped until the thread looks again or its state goes.
struct SeenSecrets {
  // Named by the store's id, never reused the way an address may be.
  std::uint64_t manager = 0;
  // The count read just before `secrets` was loaded: it may be older than the pair, never newer.
  std::uint64_t generation = 0;
  std::shared_ptr<const Secrets> secrets;
};
static_assert(sizeof(SeenSecrets) <= runtime::kSeenSecretPairBytes);

}  // namespace

const Secrets* SecretManager::Snapshot() const {
  // One record per thread serves all stores, so a call on another store replaces it and ends the
  // validity of the pointer returned before.
  SeenSecrets& seen = runtime::ThreadState::Current().Get<SeenSecrets>();
  // Read before the pair. If a reload publishes in between, the new pair is filed under the old
  // count and merely loaded again next time; the other order could file the old pair under the new
  // count and keep it until the next reload.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  // The id is compared as well because two stores can both stand at generation 1 with different
  // secrets.
  if (seen.manager != id_ || seen.generation != generation) {
    seen.secrets = secretsAtomic_.load(std::memory_order_acquire);
    seen.manager = id_;
    seen.generation = generation;
  }
  return seen.secrets.get();
}

// Takes ownership of stopFd, which the destructor closes, so the early returns of NewSecretManager
// need not. No thread is started here.
SecretManager::SecretManager(std::string currentPath, std::string oldPath,
                             SecretManagerOptions options, ReloadObserver onReload, int stopFd)
    : id_(nextManagerId.fetch_add(1, std::memory_order_relaxed)),
      currentPath_(std::move(currentPath)),
      oldPath_(std::move(oldPath)),
      options_(options),
      onReload_(std::move(onReload)),
      stopFd_(stopFd) {}

// Raises the stop, waits for the watch thread (and a reload it may be in) and only then closes the
// descriptor, since the thread polls it until it ends. The last reference must not be dropped on
// the watch thread, for instance by the reload observer, because a thread cannot join itself.
SecretManager::~SecretManager() {
  Stop();
  if (thread_.joinable()) thread_.join();
  ::close(stopFd_);
}

void SecretManager::Stop() {
  // An eventfd takes its increment as an eight-byte integer.
  const std::uint64_t one = 1;
  // The counter only grows; a second Stop leaves it readable, which is all that matters.
  [[maybe_unused]] ssize_t written = ::write(stopFd_, &one, sizeof one);
}

Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string currentPath,
                                                        std::string oldPath,
                                                        SecretManagerOptions options,
                                                        ReloadObserver onReload) {
  // Non-blocking, so a Stop that would overflow the counter returns instead of hanging.
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    std::error_code ec(errno, std::generic_category());
    return Fail(Error::FromCode(ec, "failed to create stop signal: " + ec.message()));
  }
  // The constructor is private and open to this friend function only, which rules out
  // std::make_shared.
  std::shared_ptr<SecretManager> store(new SecretManager(std::move(currentPath), std::move(oldPath),
                                                         options, std::move(onReload), stopFd));

  if (auto made = MakeDirectories(ParentDirectory(store->currentPath_), 0700); !made) {
    return Fail(Error::Wrap(
        made.error(), "failed to create directory for current secret: " + made.error().Text()));
  }
  if (auto made = MakeDirectories(ParentDirectory(store->oldPath_), 0700); !made) {
    return Fail(Error::Wrap(made.error(),
                            "failed to create directory for old secret: " + made.error().Text()));
  }

  // A failed first load is not fatal: readers get nullptr until the watch thread loads a usable
  // current secret.
  if (auto loaded = store->reload(); !loaded) {
    logger::S().Warnf("Failed initial secret load: {}, it might not exist yet",
                      loaded.error().Text());
  }
  // Set up before the thread starts, because watcher_ has no lock and belongs to that thread
  // afterwards. A change made after the load but before the watch exists is left to the
  // modification-time poll.
  if (store->options_.watchFiles) store->setUpWatcher();

  // The thread gets a plain pointer. A shared_ptr would keep the store alive from its own thread,
  // and the destructor that stops the thread would never run.
  store->thread_ = std::thread([raw = store.get()] { raw->watch(); });
  logger::S().Info("SecretManager initialized with runtime reload capability");
  return store;
}

// Failures are logged and not returned. If watcher_ stays null, watch() waits on the stop
// descriptor alone and finds changes by modification time.
void SecretManager::setUpWatcher() {
  auto watcher = FileWatcher::New();
  if (!watcher) {
    logger::S().Warnf("Failed to create file watcher, will rely on polling: {}",
                      watcher.error().Text());
    return;
  }
  watcher_ = std::move(*watcher);
  // A file that does not exist yet cannot be watched; the poll notices it once it appears.
  if (auto added = watcher_->Add(currentPath_); !added) {
    logger::S().Warnf("Failed to watch current secret file {}: {}", currentPath_,
                      added.error().Text());
  }
  if (auto added = watcher_->Add(oldPath_); !added) {
    logger::S().Warnf("Failed to watch old secret file {}: {}", oldPath_, added.error().Text());
  }
}

Status SecretManager::reload() {
  Status loaded = loadSecrets();
  // Called after loadSecrets has released reloadMutex_ and, on success, after the new pair is
  // published, so the observer can already read it.
  if (onReload_) onReload_(loaded.has_value());
  return loaded;
}

// The returns on failure come before the store into secretsAtomic_, so readers keep the former
// pair. Only the current secret is required; an unreadable old one becomes empty.
Status SecretManager::loadSecrets() {
  std::lock_guard lock(reloadMutex_);
  logger::S().Info("Reloading JWT secrets...");
  auto current = readSecret(currentPath_);
  if (!current) {
    return Fail(
        Error::Wrap(current.error(), fmt::format("failed to read current secret from {}: {}",
                                                 currentPath_, current.error().Text())));
  }
  logger::S().Infof("Read current secret: {} bytes", current->size());
  auto old = readSecret(oldPath_);
  if (!old) {
    logger::S().Warnf("Failed to read old secret from {}, using current secret only: {}", oldPath_,
                      old.error().Text());
    old = std::string();
  }
  // Tested after trimming, so a file of nothing but blanks is refused too. The old secret has been
  // read by now and must be wiped on this way out.
  if (current->empty()) {
    WipeString(*old);
    return Fail(Error::New("current secret is empty"));
  }

  auto secrets = std::make_shared<Secrets>();
  secrets->Current = std::move(*current);
  secrets->Old = std::move(*old);
  // The keys are built from the strings at their final place, before the pair becomes visible and
  // can no longer be changed.
  secrets->CurrentKey.emplace(secrets->Current);
  if (!secrets->Old.empty()) secrets->OldKey.emplace(secrets->Old);
  // Relaxed order is enough, since the number only has to be unique.
  secrets->Serial = nextPairSerial.fetch_add(1, std::memory_order_relaxed);
  // The pair goes out before the count. A thread that sees the new count with acquire order is
  // then certain to load this pair or a later one.
  secretsAtomic_.store(std::move(secrets), std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_release);
  // A short secret moves by copy out of the small-string buffer, which keeps the bytes.
  WipeString(*current);
  WipeString(*old);
  // Recorded after an event-driven load as well, so that the next poll does not load the same
  // files again.
  recordModificationTime(currentPath_);
  recordModificationTime(oldPath_);
  logger::S().Info("JWT secrets reloaded successfully");
  return {};
}

Result<std::string> SecretManager::readSecret(const std::string& path) {
  logger::S().Infof("Reading secret from {}", path);
  auto content = ReadWholeFile(path);
  if (!content) {
    logger::S().Infof("Error reading secret from {}: {}", path, content.error().Text());
    return Fail(content.error());
  }
  logger::S().Infof("Successfully read {} bytes from {}", content->size(), path);
  // TrimSecret returns a view into *content, so the secret is copied out before the content is
  // wiped.
  std::string secret(TrimSecret(*content));
  WipeString(*content);
  return secret;
}

void SecretManager::recordModificationTime(const std::string& path) {
  struct stat st;
  // If stat fails, the earlier entry stays, and a file never seen has none, which
  // checkModificationTimes takes as changed once it appears.
  if (::stat(path.c_str(), &st) == 0) lastModTime_[path] = st.st_mtim;
}

bool SecretManager::checkModificationTimes() {
  for (const std::string* path : {&currentPath_, &oldPath_}) {
    struct stat st;
    // A missing file is passed over: deleting one does not by itself cause a reload from here, and
    // the published pair stays.
    if (::stat(path->c_str(), &st) != 0) continue;
    auto it = lastModTime_.find(*path);
    if (it == lastModTime_.end() || !SameInstant(it->second, st.st_mtim)) return true;
  }
  return false;
}

void SecretManager::watch() {
  std::deque<WatchItem> pending;
  // One wake-up per pass, each pass with a fresh poll timer: any event, even an ignored one,
  // puts the next poll a whole period away.
  auto next = [&]() -> Wake {
    const auto deadline = std::chrono::steady_clock::now() + options_.pollPeriod;
    for (;;) {
      // Tested ahead of the queue, so that a long run of pending events cannot hold up shutdown.
      if (StopRaised(stopFd_)) return Stopped{};
      if (!pending.empty()) {
        // One read may bring several items; they are handed out one per pass, and each that counts
        // as a change causes its own reload.
        WatchItem item = std::move(pending.front());
        pending.pop_front();
        if (auto* event = std::get_if<WatchEvent>(&item)) return std::move(*event);
        return std::get<Error>(std::move(item));
      }
      // Rounded up so the wait does not end early: 0.4 ms left becomes a poll of 1 ms, not an
      // immediate Timeout.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Timeout{};
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {watcher_ ? watcher_->Fd() : -1, POLLIN, 0}};
      const int ready = ::poll(fds, watcher_ ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0) {
        // The deadline is fixed for the pass, so interrupted waits do not lengthen it.
        if (errno == EINTR) continue;
        return Errno(errno, "poll", "secret files");
      }
      if (ready == 0) return Timeout{};
      if (fds[0].revents != 0) return Stopped{};
      if (watcher_ && fds[1].revents != 0) {
        auto items = watcher_->Read();
        if (!items) {
          // The descriptor is broken: carry on with the poll alone rather than spin on it.
          watcher_.reset();
          return items.error();
        }
        // The next turn of the loop delivers the first of these. If the read brought none, it
        // waits out the time that is left.
        for (auto& item : *items) pending.push_back(std::move(item));
      }
    }
  };

  for (;;) {
    Wake wake = next();
    if (std::holds_alternative<Stopped>(wake)) break;
    if (auto* err = std::get_if<Error>(&wake)) {
      logger::S().Errorf("File watcher error: {}", err->Text());
      continue;
    }
    if (auto* event = std::get_if<WatchEvent>(&wake)) {
      // Events with neither bit set start no reload.
      if ((event->ops & (kOpCreate | kOpWrite)) == 0) continue;
      logger::S().Infof("File change detected: {} ({})", event->path, WatchOpsText(event->ops));
      if (auto loaded = reload(); !loaded) {
        logger::S().Errorf("Failed to reload secrets: {}", loaded.error().Text());
      }
      continue;
    }
    // The period passed without a wake-up.
    if (!checkModificationTimes()) continue;
    logger::S().Info("File modification detected via polling");
    // Recorded before the reload, so a failing file is retried only once it changes again.
    recordModificationTime(currentPath_);
    recordModificationTime(oldPath_);
    if (auto loaded = reload(); !loaded) {
      logger::S().Errorf("Failed to reload secrets: {}", loaded.error().Text());
    }
  }
  logger::S().Info("Stopping SecretManager watcher");
  watcher_.reset();
}

}  // namespace verdane::auth
