#include "sentry/tunnel_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace verdane::sentrytest {

namespace {

int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    throw std::runtime_error("tunnel proxy cannot listen");
  }
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies bytes both ways until either side ends, then closes both.
void Relay(int client, int upstream) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char chunk[16384];
  bool open = true;
  while (open && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof(chunk), 0);
      open = n > 0 && ::send(fds[1 - i].fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace

TunnelProxy::TunnelProxy(int refusal) : refusal_(refusal) {
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

TunnelProxy::~TunnelProxy() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  for (auto& relay : relays_) relay.join();
  ::close(listener_);
}

std::string TunnelProxy::Url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> TunnelProxy::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TunnelProxy::Serve() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Byte by byte, so that nothing after the header block is taken from the tunnel.
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const auto colon = head.find(':');
    const auto space = head.find(' ', colon);
    const int upstream =
        refusal_ == 0 && head.starts_with("CONNECT ") && colon != std::string::npos
            ? ConnectToLoopback(std::atoi(head.substr(colon + 1, space - colon - 1).c_str()))
            : -1;
    const std::string answer = upstream >= 0
                                   ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                   : fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n",
                                                 refusal_ != 0 ? refusal_ : 502);
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (upstream < 0) {
      ::close(fd);
      continue;
    }
    relays_.emplace_back(Relay, fd, upstream);
  }
}

}  // namespace verdane::sentrytest
