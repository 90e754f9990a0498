#pragma once

// Runs the built daemon as a child process with a chosen environment, its standard output and
// error captured in files, for tests that treat it as a black box.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace verdane::testing {

std::string ReadFile(const std::string& path);

class Daemon {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts `argv` (default: the daemon under test, no arguments) with exactly `env` as its
  // environment.
  explicit Daemon(Env env, std::vector<std::string> argv = {VERDANE_PROXY_BINARY});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until standard output holds `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The port from the "Listening on host:port" line, once it is there (0 on time-out).
  unsigned short WaitForPort() const;

  std::string Stdout() const { return ReadFile(stdoutPath_); }
  std::string Stderr() const { return ReadFile(stderrPath_); }

  void Signal(int signal) const;

  // The exit status, or std::nullopt when the process is still running after `timeout`
  // (128 + n when a signal ended it).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  pid_t pid() const { return pid_; }

 private:
  TempDir outputDir_;
  std::string stdoutPath_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace verdane::testing
