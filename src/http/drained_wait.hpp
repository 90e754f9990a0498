#pragma once

// A wait for readability that costs no system call, for a socket its thread has just read empty.
//
// Asio's own wait re-arms the descriptor in the kernel (epoll_ctl) whenever it is queued first,
// because readiness that arrived before it may already have been reported and passed over. That
// cannot have happened when the last read left nothing to read, not even an end of stream or an
// error, and the io_context has not polled since: the io_context is run by this thread alone, and
// the wait is queued before the thread goes back to polling. Readiness after the read is then
// still to be reported, and the descriptor, registered edge-triggered for reading from the start,
// reports it to the queued wait. A read that would block leaves nothing; a read that returns bytes
// says so only on a TCP socket that reports what it leaves (TCP_INQ, which counts a pending end of
// stream or reset as something left): a short read alone does not, since the peer's FIN may
// already be queued behind the bytes. A wait that may have missed a report is Asio's own.
//
// Built on Asio's reactor interface (Boost 1.81): a reactor operation like the one behind
// basic_socket::async_wait, except that the reactor's attempt to complete it at once, made while
// it is being queued, leaves it queued.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace verdane::http::drained_wait {

using Socket = boost::asio::generic::stream_protocol::socket;
using Reactor = boost::asio::detail::reactor;

// True when the socket's io_context is run by one thread only, as the wait requires.
bool Allowed(Socket& socket);

// The reactor that serves the socket's io_context. Looked up once per socket: the look-up takes
// the io_context's service registry lock.
Reactor& ReactorOf(Socket& socket);

// Has the kernel report, with each read by ReadSome, whether the read left anything to read. True
// where it will (TCP sockets), at the cost of one system call.
bool ReportWhatReadsLeave(Socket& socket);

// One read of what the non-blocking socket holds, as Socket::read_some; `drained` tells whether
// nothing at all is left (would block, or the kernel reports nothing left after the bytes read).
std::size_t ReadSome(Socket& socket, boost::asio::mutable_buffer buffer, bool& drained,
                     boost::system::error_code& ec);

namespace internal {

// The operation being queued on this thread, whose completion the reactor must not attempt yet.
inline thread_local const boost::asio::detail::reactor_op* queueing = nullptr;

template <class Handler, class IoExecutor>
class Op : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(Handler& handler, const IoExecutor& ioExecutor)
      : reactor_op(boost::system::error_code(), &Op::Perform, &Op::Complete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

  static status Perform(reactor_op* base) { return base == queueing ? not_done : done; }

  static void Complete(void* owner, boost::asio::detail::operation* base,
                       const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<Op*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    boost::asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The operation's memory is given back before the upcall, which may start the next wait.
    boost::asio::detail::binder1<Handler, boost::system::error_code> handler(op->handler_, op->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      boost::asio::detail::fenced_block block(boost::asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Withdraws a queued wait through a cancellation slot, as Asio's own operations do.
class Cancellation {
 public:
  Cancellation(Reactor& reactor, Reactor::per_descriptor_data& data, int descriptor)
      : reactor_(&reactor), data_(&data), descriptor_(descriptor) {}

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type &
           (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int descriptor_;
};

// The socket's descriptor and its reactor registration, which Asio keeps to its socket services.
struct SocketAccess : Socket {
  static auto& ImplementationOf(Socket& socket) {
    return (socket.*&SocketAccess::impl_).get_implementation();
  }
};

struct Initiate {
  Socket* socket;
  Reactor* reactor;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using OpType = Op<std::decay_t<Handler>, Socket::executor_type>;
    auto& implementation = SocketAccess::ImplementationOf(*socket);
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename OpType::ptr p = {std::addressof(handler), OpType::ptr::allocate(handler), nullptr};
    p.p = new (p.v) OpType(handler, socket->get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<Cancellation>(
          *reactor, implementation.reactor_data_, implementation.socket_);
    }
    boost::asio::detail::reactor_op* op = p.p;
    p.v = p.p = nullptr;
    queueing = op;
    reactor->start_op(Reactor::read_op, implementation.socket_, implementation.reactor_data_, op,
                      continuation, /*allow_speculative=*/true);
    queueing = nullptr;
  }
};

}  // namespace internal

// Completes with the socket readable (or hung up, or failed), or with operation_aborted when
// cancelled. Only for a socket whose last read on this thread found it empty, with nothing since
// that let its io_context poll, and only where Allowed(socket); `reactor` is ReactorOf(socket).
template <class Token>
auto AsyncWaitReadable(Socket& socket, Reactor& reactor, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      internal::Initiate{&socket, &reactor}, token);
}

}  // namespace verdane::http::drained_wait
