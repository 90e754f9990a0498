#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "auth/file_watcher.hpp"
#include "errors/error.hpp"

namespace verdane::auth {

// The signing secrets, published as a whole and never changed afterwards. Current is never
// empty; Old is empty when there is no usable old secret.
struct Secrets {
  std::string Current;
  std::string Old;

  // The bytes are wiped when the last reader lets go of a replaced pair.
  ~Secrets();
};

struct SecretManagerOptions {
  // How long the watch task waits for a file event before it compares modification times.
  std::chrono::milliseconds pollPeriod{std::chrono::seconds(60)};
  // Off: no inotify watches at all, only the modification-time poll.
  bool watchFiles = true;
};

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

  // Asks the watch task to end and returns at once. The last pair stays readable.
  void Stop();

 private:
  friend Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string, std::string,
                                                                 SecretManagerOptions);

  SecretManager(std::string currentPath, std::string oldPath, SecretManagerOptions options,
                int stopFd);

  Status reload();
  Result<std::string> readSecret(const std::string& path);
  void watch();
  bool checkModificationTimes();
  void recordModificationTime(const std::string& path);
  void setUpWatcher();

  std::atomic<std::shared_ptr<const Secrets>> secretsAtomic_;
  const std::string currentPath_;
  const std::string oldPath_;
  const SecretManagerOptions options_;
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
                                                        SecretManagerOptions options = {});

}  // namespace verdane::auth
