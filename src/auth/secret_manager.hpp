#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth/file_watcher.hpp"
#include "auth/hmac.hpp"
#include "errors/error.hpp"

namespace verdane::auth {

// The signing secrets, published as a whole and never changed afterwards. Current is never
// empty; Old is empty when there is no usable old secret. Each comes with its key schedules
// worked out, so that checking a token does no key setup (OldKey is unset when Old is empty).
struct Secrets {
  std::string Current;
  std::string Old;
  std::optional<HmacKey> CurrentKey;
  std::optional<HmacKey> OldKey;
  // Names this pair among every pair any store of the process ever publishes (never 0).
  std::uint64_t Serial = 0;

  // The bytes are wiped when the last reader lets go of a replaced pair (the keyed contexts
  // clear their copies of the key when they are freed).
  ~Secrets();
};

struct SecretManagerOptions {
  // How long the watch task waits for a file event before it compares modification times.
  std::chrono::milliseconds pollPeriod{std::chrono::seconds(60)};
  // Off: no inotify watches at all, only the modification-time poll.
  bool watchFiles = true;
};

// Told the result of every load, the first one included, on the thread that made it.
using ReloadObserver = std::function<void(bool succeeded)>;

// Owns the HMAC secrets kept in two files, and reloads them while the process runs: on inotify
// events and, as a fallback, whenever a file's modification time changes.
class SecretManager {
 public:
  ~SecretManager();
  SecretManager(const SecretManager&) = delete;
  SecretManager& operator=(const SecretManager&) = delete;

  // The published pair, or nullptr while none was loaded yet. One atomic load, no lock; both
  // members come from the same reload.
  std::shared_ptr<const Secrets> GetSecrets() const {
    return secretsAtomic_.load(std::memory_order_acquire);
  }

  // The published pair as this thread last saw it, refreshed only when a reload published a
  // new one, so that the request path touches no reference count shared with other threads.
  // Valid on the calling thread until its next call of Snapshot; nullptr while none was loaded.
  // The pair is held in the thread's runtime::ThreadState, so a replaced pair is wiped once
  // every thread that held it has looked again or its state has gone.
  const Secrets* Snapshot() const;

  // Asks the watch task to end and returns at once. The last pair stays readable.
  void Stop();

 private:
  friend Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string, std::string,
                                                                 SecretManagerOptions,
                                                                 ReloadObserver);

  SecretManager(std::string currentPath, std::string oldPath, SecretManagerOptions options,
                ReloadObserver onReload, int stopFd);

  Status reload();
  Status loadSecrets();
  Result<std::string> readSecret(const std::string& path);
  void watch();
  bool checkModificationTimes();
  void recordModificationTime(const std::string& path);
  void setUpWatcher();

  std::atomic<std::shared_ptr<const Secrets>> secretsAtomic_;
  // Counts publications; read by Snapshot to tell whether its copy is still the latest.
  std::atomic<std::uint64_t> generation_{0};
  const std::uint64_t id_;
  const std::string currentPath_;
  const std::string oldPath_;
  const SecretManagerOptions options_;
  const ReloadObserver onReload_;
  std::mutex reloadMutex_;
  std::unique_ptr<FileWatcher> watcher_;  // null when it could not be created
  const int stopFd_;                      // an eventfd, readable once Stop was called
  // Touched only by the constructor and the watch task, never by both at once.
  std::map<std::string, timespec> lastModTime_;
  std::thread thread_;
};

// Creates the parent directories of both paths (mode 0700), loads the secrets if it can, sets up
// the watches and starts the watch task. Only directory creation makes it fail.
Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string currentPath,
                                                        std::string oldPath,
                                                        SecretManagerOptions options = {},
                                                        ReloadObserver onReload = {});

}  // namespace verdane::auth
