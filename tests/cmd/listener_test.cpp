// Whether the process takes the socket a service manager handed over, and what it makes of it:
// a wrong answer serves on a descriptor the process does not own, or names the wrong one.

#include "cmd/verdane-agent-proxy/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace verdane::cmd {
namespace {

// Sets (or, for std::nullopt, removes) environment variables, and puts them back as they were.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* before = std::getenv(name.c_str());
      saved_[name] = before == nullptr ? std::nullopt : std::optional<std::string>(before);
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), /*overwrite=*/1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts `fd` in place of descriptor 3, as a service manager would, and restores what was there.
class AsDescriptorThree {
 public:
  explicit AsDescriptorThree(int fd) {
    saved_ = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    ::dup2(fd, 3);
    ::close(fd);
  }
  ~AsDescriptorThree() {
    if (saved_ >= 0) {
      ::dup2(saved_, 3);
      ::close(saved_);
    } else {
      ::close(3);
    }
  }
  AsDescriptorThree(const AsDescriptorThree&) = delete;
  AsDescriptorThree& operator=(const AsDescriptorThree&) = delete;

 private:
  int saved_ = -1;
};

// Only LISTEN_PID spelled exactly as this process's id, with LISTEN_FDS exactly "1", means the
// handed-over socket is ours to serve.
TEST(SocketActivationTest, OnlyOneSocketMeantForThisVeryProcessIsTaken) {
  const std::string own = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    const char* name;
    std::optional<std::string> pid;
    std::optional<std::string> fds;
    bool activated;
  } cases[] = {
      {"this process, one socket", own, "1", true},
      {"two sockets", own, "2", false},
      {"no socket", own, "0", false},
      {"one socket, zero-padded count", own, "01", false},
      {"count unset", own, std::nullopt, false},
      {"another process", parent, "1", false},
      {"zero-padded id", "0" + own, "1", false},
      {"id with a sign", "+" + own, "1", false},
      {"id with a trailing blank", own + " ", "1", false},
      {"blank id", "", "1", false},
      {"id unset", std::nullopt, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"LISTEN_PID", c.pid}, {"LISTEN_FDS", c.fds}});
    EXPECT_EQ(isSocketActivated(), c.activated);
  }
}

// A descriptor 3 that cannot serve is refused with the text naming it by the first field of
// LISTEN_FDNAMES, or "unknown" without one.
TEST(SocketActivationTest, RefusalNamesTheFirstHandedOverName) {
  struct Case {
    std::optional<std::string> names;
    const char* shown;
  } cases[] = {
      {"web:metrics", "(web)"},
      {"web", "(web)"},
      {"", "(unknown)"},
      {std::nullopt, "(unknown)"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.value_or("unset"));
    ScopedEnv env({{"LISTEN_FDNAMES", c.names}});
    AsDescriptorThree datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto listener = getSocketActivationListener(io.get_executor());
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().Text().rfind(
                  std::string("failed to create file listener from fd 3 ") + c.shown + ": ", 0),
              0u)
        << listener.error().Text();
  }
}

// The handed-over socket is served as it is, through a duplicate: closing the listener leaves
// descriptor 3 open, as the service manager set it.
TEST(SocketActivationTest, ServesTheHandedOverSocketThroughADuplicate) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  AsDescriptorThree handedOver(fd);
  ScopedEnv env({{"LISTEN_FDNAMES", std::nullopt}});

  boost::asio::io_context io;
  {
    auto listener = getSocketActivationListener(io.get_executor());
    ASSERT_TRUE(listener) << listener.error().Text();
    EXPECT_EQ(LocalAddress(*listener), "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  }
  EXPECT_NE(::fcntl(3, F_GETFD), -1);
}

}  // namespace
}  // namespace verdane::cmd
