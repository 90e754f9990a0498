/*
 * Runs a program as a child process and lets a test watch it from outside. The constructor spawns
 * the child with its output sent to files; the waiting methods then poll that output for a text or
 * a port, and the exit status for an end. Signal only sends, so a test calls Wait afterwards to
 * learn how the child ended. The destructor kills a child whose end was not recorded.
 */
#include "blackbox/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace verdane::testing {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Port 0 lets the kernel pick a free port, so the real one has to be learned through WaitForPort.
Daemon::Env DaemonEnv(const std::string& secretDir, const std::string& agentSocket) {
  return {
      {"VERDANE_PROXY_HOST", "127.0.0.1"},
      {"VERDANE_PROXY_PORT", "0"},
      {"VERDANE_PROXY_LOG_FILE_PATHS", "stdout"},
      {"VERDANE_PROXY_JWT_SECRET_PATH", secretDir + "/current"},
      {"VERDANE_PROXY_JWT_SECRET_PATH_OLD", secretDir + "/old"},
      {"VERDANE_PROXY_SOCKET_PATH", agentSocket},
      {"VERDANE_PROXY_SENTRY_DSN", ""},
      {"TZ", "UTC"},
  };
}

Daemon::Daemon(Env env, std::vector<std::string> args, int passedSocket)
    : stdoutPath_(outputDir_.File("stdout")), stderrPath_(outputDir_.File("stderr")) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  // The pointers lead into the strings of entries, which must not grow or move from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // A duplicate made by the file actions is inherited whatever the original's close-on-exec.
  if (passedSocket >= 0) posix_spawn_file_actions_adddup2(&actions, passedSocket, 3);
  // The child gets only the variables in env, none from the test's own environment, and the path
  // is used without a PATH search.
  int rc = posix_spawn(&pid_, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + args.at(0));
}

Daemon::~Daemon() {
  // Once Wait has reaped the child, its pid may belong to another process, so it must not be
  // signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Daemon::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

unsigned short Daemon::WaitForPort(const std::string& announcement) const {
  if (!WaitForOutput(announcement)) return 0;
  // The announcements are plain text, without a character special to a pattern.
  const std::regex listening(announcement + R"([^\n]*:(\d+)\n)");
  // The announcement may be visible before its line is complete. The pattern demands the newline,
  // so 8080 is not read as 80; 0 means no port came in time.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    std::smatch match;
    std::string out = Stdout();
    if (std::regex_search(out, match, listening)) {
      return static_cast<unsigned short>(std::stoi(match[1].str()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

void Daemon::Signal(int signal) const {
  ::kill(pid_, signal);
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by signal is told as a shell does: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Fine enough to time a stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace verdane::testing
