/*
 * Reads the socket with recvmsg rather than a plain read, because only a message read can carry
 * the kernel's count of bytes still unread. ReportWhatReadsLeave has to succeed first for that
 * count to arrive; ReadSome then turns it into `drained`. Without it, only a read that would block
 * reports the socket as drained.
 */
#include "http/connection_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

namespace verdane::http {

bool ConnectionSocket::ReportWhatReadsLeave() {
  const int on = 1;
  return ::setsockopt(native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

std::size_t ConnectionSocket::ReadSome(boost::asio::mutable_buffer buffer, bool& drained,
                                       boost::system::error_code& ec) {
  drained = false;
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(native_handle(), &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    drained = ec == boost::asio::error::would_block;
    return 0;
  }
  // Zero bytes mean end of stream only if there was room for some; a read into an empty buffer
  // also returns 0.
  if (n == 0 && buffer.size() > 0) {
    ec = boost::asio::error::eof;
    return 0;
  }
  ec.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      drained = left == 0;
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace verdane::http
