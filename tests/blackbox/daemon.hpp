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
  // environment. `passedSocket`, when given, is the child's descriptor 3, as a service manager
  // hands over the listening socket it holds.
  explicit Daemon(Env env, std::vector<std::string> argv = {VERDANE_PROXY_BINARY},
                  int passedSocket = -1);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until standard output holds `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The port from the first "<announcement>host:port" line, once it is there (0 on time-out):
  // by default the HTTP listener's, "Serving metrics on " for the metrics listener's.
  unsigned short WaitForPort(const std::string& announcement = "Listening on ") const;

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

// The environment a black-box daemon starts from, the same for every test: it listens on
// 127.0.0.1 on a port the kernel picks, logs to standard output with UTC times, reads its current
// and previous secrets from the files "current" and "old" in `secretDir` (made on start when
// missing), talks to the agent at `agentSocket` and reports nothing to an error tracker. A test
// adds or overrides the entries its case is about.
Daemon::Env DaemonEnv(const std::string& secretDir, const std::string& agentSocket);

}  // namespace verdane::testing
