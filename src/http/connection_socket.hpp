#pragma once

// A connection's socket, and the one place where the daemon relies on Asio's internals.
//
// The saving: a wait for readability that costs no system call, for a socket its thread has just
// read empty. Asio's own wait re-arms the descriptor in the kernel (epoll_ctl) whenever it is
// queued first, because readiness that arrived before it may already have been reported and
// passed over. That cannot have happened when the last read left nothing to read, not even an end
// of stream or an error, and the io_context has not polled since: the io_context is run by this
// thread alone, and the wait is queued before the thread goes back to polling. Readiness after the
// read is then still to be reported, and the descriptor, registered edge-triggered for reading
// from the start, reports it to the queued wait. A read that would block leaves nothing; a read
// that returns bytes says so only on a TCP socket that reports what it leaves (TCP_INQ, which
// counts a pending end of stream or reset as something left): a short read alone does not, since
// the peer's FIN may already be queued behind the bytes. A wait that may have missed a report is
// Asio's own.
//
// The public API offers no such wait, so it is built on Asio's reactor interface: a reactor
// operation like the one behind basic_socket::async_wait, except that the reactor's attempt to
// complete it at once, made while it is being queued, leaves it queued. That interface is not
// Asio's promise and changes between versions, so it is used only on the version it was written
// and tested against (VERDANE_ASIO_REACTOR_INTERNALS below). Everywhere else, and when the build
// sets VERDANE_ASIO_PUBLIC_ONLY (CI runs the HTTP tests that way), the drained wait is Asio's
// public async_wait: the same behaviour, at the cost of one epoll_ctl per wait.
//
// The event backend is chosen here too. Today it is Asio's default on Linux, epoll, which the
// reactor operation below is written against. Asio's io_uring backend is a build switch: define
// BOOST_ASIO_HAS_IO_URING (and BOOST_ASIO_DISABLE_EPOLL, to make it the default) for every
// translation unit and link liburing. With it the drained wait falls back to the public one, as
// the condition below says; nothing else in the daemon depends on the backend.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#if !defined(VERDANE_ASIO_PUBLIC_ONLY) && BOOST_VERSION == 108100 && \
    defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VERDANE_ASIO_REACTOR_INTERNALS 1
#else
#define VERDANE_ASIO_REACTOR_INTERNALS 0
#endif

#if VERDANE_ASIO_REACTOR_INTERNALS
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#endif

namespace verdane::http {

using Socket = boost::asio::generic::stream_protocol::socket;

#if VERDANE_ASIO_REACTOR_INTERNALS
namespace reactor_internals {

namespace detail = boost::asio::detail;
using Reactor = detail::reactor;

// Left queued by the reactor's attempt to complete it while it is being queued, and completed by
// any later one (the descriptor has turned readable).
class DrainedOpBase : public detail::reactor_op {
 public:
  bool queueing = true;

 protected:
  explicit DrainedOpBase(func_type completion)
      : reactor_op(boost::system::error_code(), &DrainedOpBase::Perform, completion) {}

 private:
  static status Perform(reactor_op* base) {
    return static_cast<DrainedOpBase*>(base)->queueing ? not_done : done;
  }
};

template <class Handler, class IoExecutor>
class DrainedOp : public DrainedOpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedOp);

  DrainedOp(Handler& handler, const IoExecutor& ioExecutor)
      : DrainedOpBase(&DrainedOp::Complete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

  static void Complete(void* owner, detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* op = static_cast<DrainedOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The operation's memory is given back before the upcall, which may start the next wait.
    detail::binder1<Handler, boost::system::error_code> handler(op->handler_, op->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      detail::fenced_block block(detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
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

}  // namespace reactor_internals
#endif

// An accepted stream socket with the drained wait. Everything else is the Asio socket's.
class ConnectionSocket final : public Socket {
 public:
  // Whether this build uses Asio's internals for the drained wait (see the top of this file).
  static constexpr bool kReactorInternals = VERDANE_ASIO_REACTOR_INTERNALS != 0;

  // Takes over `socket`. The drained wait saves its system call only where the socket's
  // io_context is run by one thread, as it requires; the check (which takes the io_context's
  // service registry lock) is made once, here.
  explicit ConnectionSocket(Socket&& socket) : Socket(std::move(socket)) {
#if VERDANE_ASIO_REACTOR_INTERNALS
    namespace asio = boost::asio;
    asio::execution_context& context = asio::query(get_executor(), asio::execution::context);
    // One thread polls the io_context and runs its handlers: nothing polls between a read and the
    // queueing of the wait that follows it.
    if (asio::has_service<reactor_internals::detail::scheduler>(context) &&
        asio::use_service<reactor_internals::detail::scheduler>(context).concurrency_hint() == 1) {
      reactor_ = &asio::use_service<reactor_internals::Reactor>(context);
    }
#endif
  }

  // True when AsyncWaitDrained saves the system call of Asio's own wait on this socket.
  bool DrainedWaitIsCheap() const {
#if VERDANE_ASIO_REACTOR_INTERNALS
    return reactor_ != nullptr;
#else
    return false;
#endif
  }

  // Has the kernel report, with each read by ReadSome, whether the read left anything to read.
  // True where it will (TCP sockets), at the cost of one system call.
  bool ReportWhatReadsLeave();

  // One read of what the non-blocking socket holds, as read_some; `drained` tells whether nothing
  // at all is left (would block, or the kernel reports nothing left after the bytes read).
  std::size_t ReadSome(boost::asio::mutable_buffer buffer, bool& drained,
                       boost::system::error_code& ec);

  // Completes with the socket readable (or hung up, or failed), or with operation_aborted when
  // cancelled. For a socket whose last read on this thread found it empty (ReadSome said drained),
  // with nothing since that let its io_context poll; elsewhere the wait may never complete.
  template <class Token>
  auto AsyncWaitDrained(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        InitiateDrained{this}, token);
  }

 private:
  struct InitiateDrained {
    ConnectionSocket* self;

    template <class Handler>
    void operator()(Handler&& handler) const {
#if VERDANE_ASIO_REACTOR_INTERNALS
      if (self->reactor_ != nullptr) {
        Queue(std::forward<Handler>(handler));
        return;
      }
#endif
      self->async_wait(wait_read, std::forward<Handler>(handler));
    }

#if VERDANE_ASIO_REACTOR_INTERNALS
    template <class Handler>
    void Queue(Handler&& handler) const {
      namespace internals = reactor_internals;
      using Op = internals::DrainedOp<std::decay_t<Handler>, Socket::executor_type>;
      // The descriptor and its reactor registration, which Asio keeps in its socket service's
      // implementation of this socket.
      auto& implementation = self->impl_.get_implementation();
      internals::Reactor& reactor = *self->reactor_;
      const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
      p.p = new (p.v) Op(handler, self->get_executor());
      if (slot.is_connected()) {
        p.p->cancellation_key_ = &slot.template emplace<internals::Cancellation>(
            reactor, implementation.reactor_data_, implementation.socket_);
      }
      Op* op = p.p;
      p.v = p.p = nullptr;
      reactor.start_op(internals::Reactor::read_op, implementation.socket_,
                       implementation.reactor_data_, op, continuation,
                       /*allow_speculative=*/true);
      // Still queued, or its completion posted: either way not yet run, since only this thread
      // runs the io_context's handlers.
      op->queueing = false;
    }
#endif
  };

#if VERDANE_ASIO_REACTOR_INTERNALS
  reactor_internals::Reactor* reactor_ = nullptr;
#endif
};

}  // namespace verdane::http
