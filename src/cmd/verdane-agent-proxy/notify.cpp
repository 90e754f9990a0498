/*
 * Sends the state as a single datagram to the socket named in the environment, opening and closing
 * a descriptor on each call.
 */
#include "cmd/verdane-agent-proxy/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstddef>

#include <cstdlib>
#include <cstring>

namespace verdane::cmd {

void NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return;
  std::size_t length = std::strlen(path);
  sockaddr_un addr{};
  if (length >= sizeof(addr.sun_path) || (path[0] != '/' && path[0] != '@')) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, length);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The exact length matters for an abstract name, where trailing zeros would count as part of it:
  // "@ab" gives the path's offset plus 3.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 size);
  ::close(fd);
}

}  // namespace verdane::cmd
