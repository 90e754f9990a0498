/*
 * Decides whether a socket may use the drained wait, finds the reactor that wait is queued on, and
 * does the reads that tell whether it may be used now. Allowed comes before ReactorOf, and a
 * ReadSome that sets `drained` before each wait.
 */
#include "http/drained_wait.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>

namespace verdane::http::drained_wait {

// The has_service test comes first because use_service would create a missing scheduler. The hint
// is what the io_context was constructed with, not a count of running threads.
bool Allowed(Socket& socket) {
  namespace asio = boost::asio;
  asio::execution_context& context = asio::query(socket.get_executor(), asio::execution::context);
  // One thread polls the io_context and runs its handlers: nothing polls between a read and the
  // queueing of the wait that follows it.
  return asio::has_service<asio::detail::scheduler>(context) &&
         asio::use_service<asio::detail::scheduler>(context).concurrency_hint() == 1;
}

Reactor& ReactorOf(Socket& socket) {
  namespace asio = boost::asio;
  return asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
}

bool ReportWhatReadsLeave(Socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

std::size_t ReadSome(Socket& socket, boost::asio::mutable_buffer buffer, bool& drained,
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
    n = ::recvmsg(socket.native_handle(), &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    drained = ec == boost::asio::error::would_block;
    return 0;
  }
  // `drained` stays false here: the end of stream remains readable, and a wait for a new edge
  // might never see it.
  if (n == 0 && buffer.size() > 0) {
    ec = boost::asio::error::eof;
    return 0;
  }
  ec.clear();
  // With 100 bytes waiting and room for 60, the count is 40 and `drained` stays false; a read
  // taking those 40 brings it to 0 and sets it.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      drained = left == 0;
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace verdane::http::drained_wait
