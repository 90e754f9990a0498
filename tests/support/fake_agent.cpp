#include "support/fake_agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace verdane::testing {

namespace {

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; the test sees that on its side
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int FakeAgent::Snapshot::TotalLines() const {
  int total = 0;
  for (const auto& perConnection : lines) total += static_cast<int>(perConnection.size());
  return total;
}

FakeAgent::Rule FakeAgent::Answer(std::string line) {
  return [reply = std::move(line) + "\n"](const std::string&) { return FakeReply{reply}; };
}

FakeAgent::Rule FakeAgent::Raw(std::string bytes, bool closeAfter) {
  return [bytes = std::move(bytes), closeAfter](const std::string&) {
    return FakeReply{bytes, closeAfter};
  };
}

FakeAgent::Rule FakeAgent::Silent() {
  return [](const std::string&) { return FakeReply{}; };
}

FakeAgent::FakeAgent(Rule rule, std::string socketPath) : rule_(std::move(rule)) {
  if (socketPath.empty()) {
    char dir[] = "/tmp/vfa-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    tempDir_ = dir;
    socketPath = tempDir_ + "/agent.sock";
  } else {
    ::unlink(socketPath.c_str());
  }
  socketPath_ = std::move(socketPath);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = AddressOf(socketPath_);
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error("fake agent cannot listen on " + socketPath_ + ": " +
                             std::strerror(errno));
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeAgent::~FakeAgent() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wake the blocked accept with a connection of our own; it sees stopping_ and ends.
  int waker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = AddressOf(socketPath_);
  ::connect(waker, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  acceptor_.join();
  ::close(waker);
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) ::shutdown(connection.fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (auto& connection : connections_) ::close(connection.fd);
  ::close(listenFd_);
  ::unlink(socketPath_.c_str());
  if (!tempDir_.empty()) ::rmdir(tempDir_.c_str());
}

void FakeAgent::SetRule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

FakeAgent::Snapshot FakeAgent::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool FakeAgent::WaitUntil(const std::function<bool(const Snapshot&)>& done,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(state_); });
}

void FakeAgent::DropConnections() {
  std::lock_guard lock(mutex_);
  for (auto& connection : connections_) {
    connection.endedByAgent = true;
    ::shutdown(connection.fd, SHUT_RDWR);
  }
}

void FakeAgent::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (stopping_ || fd < 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    const int index = static_cast<int>(connections_.size());
    connections_.push_back(Connection{fd, false});
    ++state_.accepted;
    state_.lines.emplace_back();
    threads_.emplace_back([this, index] { Serve(index); });
    changed_.notify_all();
  }
}

void FakeAgent::Serve(int index) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = connections_[index].fd;
  }
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      if (!connections_[index].endedByAgent && !stopping_) ++state_.closedByPeer;
      changed_.notify_all();
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
      std::string line = pending.substr(0, feed);
      pending.erase(0, feed + 1);
      Rule rule;
      {
        std::lock_guard lock(mutex_);
        state_.lines[index].push_back(line);
        rule = rule_;
        changed_.notify_all();
      }
      FakeReply reply = rule(line);
      if (!reply.bytes.empty()) SendAll(fd, reply.bytes);
      if (reply.closeAfter) {
        {
          std::lock_guard lock(mutex_);
          connections_[index].endedByAgent = true;
        }
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace verdane::testing
