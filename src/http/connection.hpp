#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection_socket.hpp"
#include "http/context.hpp"
#include "http/server.hpp"
#include "http/thread_caches.hpp"

namespace verdane::http {

// A connection's read buffer is given back whenever it is empty between requests, so that an idle
// connection holds none; its memory comes from the small blocks each thread keeps for reuse.
using ReadBuffer = boost::beast::basic_flat_buffer<boost::asio::recycling_allocator<char>>;

// Room in the connection for the operation of the wait between requests, which an idle connection
// keeps for as long as it stays idle. Taken from Asio's per-thread cache instead, it would occupy
// the first free block large enough, often a read buffer's of more than twice its size.
class IdleWaitStore {
 public:
  void* Take(std::size_t bytes) {
    if (used_ || bytes > sizeof(storage_)) return ::operator new(bytes);
    used_ = true;
    return storage_;
  }

  void Give(void* pointer) {
    if (pointer == storage_) {
      used_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  // The operation's size with Boost 1.81, awaited as a deferred operation; a larger one is taken
  // from the heap.
  alignas(std::max_align_t) unsigned char storage_[runtime::kIdleWaitBytes];
  bool used_ = false;
};

template <class T>
class IdleWaitAllocator {
 public:
  using value_type = T;

  explicit IdleWaitAllocator(IdleWaitStore& store) : store_(&store) {}
  template <class U>
  IdleWaitAllocator(const IdleWaitAllocator<U>& other) : store_(other.store_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(store_->Take(n * sizeof(T))); }
  void deallocate(T* pointer, std::size_t) { store_->Give(pointer); }

  template <class U>
  bool operator==(const IdleWaitAllocator<U>& other) const {
    return store_ == other.store_;
  }

 private:
  template <class U>
  friend class IdleWaitAllocator;
  IdleWaitStore* store_;
};

// One accepted connection, served from its first byte to its close on one thread: the one owner
// of its state. Everything here runs on that thread (the serving coroutine, the hang-up watch's
// completions, a shutdown's CloseIfIdle), so nothing is locked.
//
// Its state moves through:
//   kIdle          waiting for the next request: nothing but a wait for readability is held
//   kReadingHeader part of a request's header has arrived (or is being read)
//   kGrace         a shutdown has begun before a connection accepted a moment ago sent its first
//                  request: it waits for it until the server's firstRequestGrace after the accept
//   kServing       the header is complete and the handler runs
//   kWatching      the handler runs and the client is watched for hanging up (below)
//   kReplying      the handler is done (or the request is refused); the reply is being sent
//   kLingering     the last reply (if any) is out and the sending side half-closed; what the
//                  client still sends is read and discarded until it closes its side
//   kClosing       closed; late completions of the watch are still to run
// kIdle -> kReadingHeader -> kServing -> kWatching -> kReplying (kServing -> kReplying when the
// watch never started), then kReplying -> kIdle (keep-alive), kLingering or kClosing;
// kReadingHeader -> kReplying (a refusal), kGrace (a shutdown, below) or kClosing (no header);
// kGrace -> kReadingHeader.
// A shutdown ends a connection in kIdle or kReadingHeader: what has already arrived is read
// without waiting, and a request found whole there is still served (closing after its reply).
// Otherwise the connection closes at once, having read what was there, so that its client meets
// an end of stream, never a reset; only a connection that has not yet sent a request and was
// accepted less than firstRequestGrace before waits out the rest of that time for it. A client
// holding an idle connection it does not read then holds up no stop. One serving or replying
// finishes its request first; a lingering one finishes its drain, which is bounded, and exists
// for a client that may still be sending after its reply.
//
// The hang-up watch: while a request is served, a client that hangs up should not have work begun
// on its behalf (a call to the agent). Once the request's body is read, a wait for readability is
// left pending on the socket: no read is tried, and nothing happens while the client stays silent.
// When the read that completed the request found the socket empty, the wait is queued at once and
// costs no system call (ConnectionSocket::AsyncWaitDrained); otherwise it is armed only once the
// handler has yielded, since a handler that answers at once needs no watch. When the wait ends,
// one peek at the socket tells why: an end of stream or an error cancels the request's context;
// bytes (a pipelined request) end the watch and stay in the socket for the next request; nothing
// at all (a spurious wake-up) arms the wait again.
//
// The watch's wait outlives its exchange. Asio's reactor re-arms the descriptor with a system call
// for a wait of its own started on an empty queue, but not for one queued behind another: so the
// watch's wait stays queued through the reply, the wait for the next request is queued behind it,
// and only then is the watch's withdrawn (WaitForRequest). A completion that comes after its
// exchange (the withdrawn wait's, or the arming of a handler that never yielded) does nothing, and
// the connection is not destroyed while one is still to run.
class Server::Connection {
 public:
  enum class State : std::uint8_t {
    kIdle,
    kReadingHeader,
    kGrace,
    kServing,
    kWatching,
    kReplying,
    kLingering,
    kClosing,
  };

  Connection(Server& server, Socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it closes, then removes it from `listener`.
  static boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self,
                                          std::shared_ptr<Listener> listener);

  // Ends the connection when it has no request in progress (kIdle, kReadingHeader). Called from
  // any thread: the check is made on the connection's. The pending wait is cancelled rather than
  // the socket closed: a header that has just arrived (the wait's completion already queued, or
  // its bytes in the socket unreported) is then still served, and the connection otherwise
  // closes (ServeExchange). A connection in kGrace ends by its own timer.
  static void CloseIfIdle(const std::shared_ptr<Connection>& self);

 private:
  // How one request ended: the connection waits for the next one, closes, lingers first (the
  // client may still be sending), or, ended by a shutdown before a request came whole, closes at
  // once after reading and discarding what has arrived (kEndUnused), so that the close leaves its
  // receive queue empty and sends an end of stream, not a reset.
  enum class Outcome : std::uint8_t { kServed, kClosed, kLinger, kEndUnused };
  class Exchange;
  class Body;

  // One request and its reply (exchange.cpp).
  boost::asio::awaitable<Outcome> ServeExchange();

  // Waits until the socket is readable: the next request, or the client hanging up. The wait is
  // queued first and only then is the hang-up watch's withdrawn, so that it is added to a queue
  // that is not empty (no system call).
  template <class Token>
  auto WaitForRequest(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Connection* self) {
          self->socket_.async_wait(
              Socket::wait_read, boost::asio::bind_allocator(
                                     IdleWaitAllocator<void>(self->idleWait_), std::move(handler)));
          self->WithdrawWatch();
        },
        token, this);
  }

  // Half-closes, then reads and discards what the client still sends until it closes its side or
  // the time or the byte bound runs out; the caller closes after.
  static boost::asio::awaitable<void> Linger(std::shared_ptr<Connection> self);

  // Reads and discards what has arrived, without waiting and within a bound, before a close.
  void DiscardArrived();

  // Waits until the socket is readable or `until` comes, in kGrace: the wait ends early when its
  // timer cancels it. The error is the wait's (operation_aborted when the time ran out).
  boost::asio::awaitable<boost::system::error_code> WaitReadableUntil(
      std::chrono::steady_clock::time_point until);

  // The state's transitions of the hang-up watch. BeginRequest: the header is complete, and the
  // request's context borrows `hangUp`, which must outlive the call of EndRequest.
  void BeginRequest(CancelSignal& hangUp);
  // Queues the watch's wait at once when the socket has just been read empty, else arms it once
  // the handler yields; nothing more when already watching.
  void Watch(bool drainedJustNow);
  // The handler is done: completions from now on do nothing. The wait stays queued.
  void EndRequest();
  // Withdraws the watch's wait if it is still queued; its completion then comes aborted.
  void WithdrawWatch();

  // The client's end, looked up on the first ask (ClientSource's lookup).
  static const ClientEndpoint& ClientOf(void* connection);

  struct Arm;
  struct WatchCompletion;
  struct GraceOver;
  void QueueWatch(bool drained);
  void WatchCompleted(std::uint32_t exchange, const boost::system::error_code& ec);

  Server& server_;
  ConnectionSocket socket_;
  const std::chrono::steady_clock::time_point accepted_;
  ReadBuffer buffer_;
  // The connection's thread's, looked up once when serving starts there.
  ThreadCaches* caches_ = nullptr;
  CancelSignal* hangUp_ = nullptr;          // the request's, between BeginRequest and EndRequest
  std::unique_ptr<ClientEndpoint> client_;  // once an observer has asked
  boost::asio::cancellation_signal withdraw_;
  IdleWaitStore idleWait_;
  std::uint32_t exchange_ = 0;  // counts requests, so that late completions know theirs
  // Armings and waits of the watch, and grace timers, whose handlers have not run.
  std::uint32_t outstanding_ = 0;
  State state_ = State::kIdle;
  // The drained wait saves its system call on this socket.
  const bool drainedWaitCheap_;
  bool watchQueued_ = false;  // the watch's wait is in the reactor's queue, to our knowledge
  bool hungUp_ = false;       // the watch saw the client hang up during the last request
  bool sawRequest_ = false;   // the next request began to arrive during the last request
};

}  // namespace verdane::http
