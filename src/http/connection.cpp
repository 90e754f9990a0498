#include "http/connection.hpp"

#include <chrono>
#include <cstring>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/listener.hpp"

namespace verdane::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Operations are awaited as they are: no coroutine frame of Asio's own around each, as
// use_awaitable makes.
constexpr auto kAwaitedTuple = asio::as_tuple(asio::deferred);

// A reply that leaves request bytes unread is followed by a lingering close: the client that is
// still sending would otherwise meet a reset, and a reset discards the reply it has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::size_t kLingerReadBytes = 16 * 1024;

}  // namespace

Server::Connection::Connection(Server& server, Socket socket)
    : server_(server),
      socket_(std::move(socket)),
      accepted_(std::chrono::steady_clock::now()),
      drainedWaitCheap_(socket_.DrainedWaitIsCheap() && socket_.ReportWhatReadsLeave()) {}

const ClientEndpoint& Server::Connection::ClientOf(void* connection) {
  auto& self = *static_cast<Connection*>(connection);
  if (self.client_) return *self.client_;
  self.client_ = std::make_unique<ClientEndpoint>();
  error_code ec;
  const auto peer = self.socket_.remote_endpoint(ec);
  if (!ec && (peer.protocol().family() == AF_INET || peer.protocol().family() == AF_INET6)) {
    asio::ip::tcp::endpoint ip;
    ip.resize(peer.size());
    std::memcpy(ip.data(), peer.data(), peer.size());
    self.client_->address = ip.address().to_string();
    self.client_->port = ip.port();
  } else {
    // A local socket's peer has no name worth telling; a failed look-up (the client already
    // gone) leaves the address empty.
    if (!ec) self.client_->address = "unix";
  }
  return *self.client_;
}

asio::awaitable<void> Server::Connection::Run(std::shared_ptr<Connection> self,
                                              std::shared_ptr<Listener> listener) {
  Connection& conn = *self;
  conn.caches_ = &ThreadCaches::Current();
  Outcome outcome = Outcome::kClosed;
  // Reads made outside Asio's own operations (the header's) must never block this thread.
  error_code nonBlockingError;
  conn.socket_.non_blocking(true, nonBlockingError);
  while (!nonBlockingError) {
    // Until a request's header is complete the connection has no request in progress, and a
    // graceful shutdown may end it (while it waits, or while a header is still arriving). While
    // nothing has arrived it holds no read buffer and no parser, only a wait for readability:
    // that is most of what thousands of idle keep-alive connections cost. Bytes already buffered
    // (a pipelined request) are parsed at once.
    // Nor is there anything to wait for when the hang-up watch saw the next request arrive.
    // Once a shutdown has begun nothing is waited for either: what has already arrived is read at
    // once (ServeExchange), and a whole request found there is still served. Its client sent it
    // before it could know, and closing with it unread would answer it with a reset. Without one
    // the connection closes at once (a fresh one may wait a moment for its first request).
    conn.state_ = State::kIdle;
    if (conn.buffer_.size() > 0 || conn.sawRequest_) {
      conn.WithdrawWatch();
    } else {
      conn.buffer_.shrink_to_fit();
      if (conn.server_.shuttingDown_) {
        conn.WithdrawWatch();
      } else {
        auto [ec] = co_await conn.WaitForRequest(kAwaitedTuple);
        // Cancelled by a shutdown (CloseIfIdle): the request may have arrived all the same.
        if (ec && !(ec == asio::error::operation_aborted && conn.server_.shuttingDown_)) break;
      }
    }
    conn.state_ = State::kReadingHeader;
    outcome = co_await conn.ServeExchange();
    if (outcome != Outcome::kServed) break;
  }
  conn.WithdrawWatch();
  if (outcome == Outcome::kLinger) {
    // The reply, if any, is out. A shutdown waits for the drain (it is bounded): cut short, it
    // would close on bytes still arriving, and the client would meet a reset.
    conn.state_ = State::kLingering;
    co_await Linger(self);
  }
  conn.state_ = State::kClosing;
  error_code ignored;
  conn.socket_.shutdown(Socket::shutdown_send, ignored);
  // The end of stream is on its way first: bytes that arrive between this read and the close
  // then meet a reset only after it, and the client reads the end of stream.
  if (outcome == Outcome::kEndUnused) conn.DiscardArrived();
  conn.socket_.close(ignored);
  // The watch's late completions (closing cancelled its wait) still refer to the connection.
  while (conn.outstanding_ > 0) {
    co_await asio::post(conn.socket_.get_executor(), asio::use_awaitable);
  }
  std::lock_guard lock(listener->mutex);
  listener->connections.erase(&conn);
}

void Server::Connection::CloseIfIdle(const std::shared_ptr<Connection>& self) {
  asio::post(self->socket_.get_executor(), [self] {
    const State state = self->state_;
    if (state == State::kIdle || state == State::kReadingHeader) {
      error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
}

void Server::Connection::DiscardArrived() {
  char discard[4096];
  // A client that keeps sending faster than this reads meets a reset; one that sent a request
  // as the connection ended has it read here, at most a header's size.
  for (std::size_t total = 0; total < server_.options_.maxHeaderBytes;) {
    error_code ec;
    const std::size_t n = socket_.receive(asio::buffer(discard), 0, ec);
    if (ec || n == 0) return;
    total += n;
  }
}

struct Server::Connection::GraceOver {
  Connection* self;
  void operator()(const error_code& ec) const {
    --self->outstanding_;
    if (!ec && self->state_ == State::kGrace) {
      error_code ignored;
      self->socket_.cancel(ignored);
    }
  }
};

asio::awaitable<error_code> Server::Connection::WaitReadableUntil(
    std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(socket_.get_executor(), until);
  ++outstanding_;
  timer.async_wait(GraceOver{this});
  auto [ec] = co_await socket_.async_wait(Socket::wait_read, kAwaitedTuple);
  timer.cancel();
  co_return ec;
}

asio::awaitable<void> Server::Connection::Linger(std::shared_ptr<Connection> self) {
  Socket& socket = self->socket_;
  error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  timer.async_wait([self](const error_code& ec) {
    if (!ec) {
      error_code cancelError;
      self->socket_.cancel(cancelError);
    }
  });
  self->buffer_.clear();
  // The timer ends only a read that waits; reads that find bytes at once complete without
  // waiting, so a client that keeps the socket full is held to the time here.
  const auto end = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t discarded = 0;
  while (discarded < kLingerBytes && std::chrono::steady_clock::now() < end) {
    auto [ec, n] =
        co_await socket.async_read_some(self->buffer_.prepare(kLingerReadBytes), kAwaitedTuple);
    if (ec) break;
    discarded += n;
  }
  timer.cancel();
}

// The hang-up watch.

struct Server::Connection::Arm {
  Connection* self;
  std::uint32_t exchange;
  void operator()() const {
    --self->outstanding_;
    if (exchange == self->exchange_ && self->state_ == State::kWatching) {
      self->QueueWatch(/*drained=*/false);
    }
  }
};

struct Server::Connection::WatchCompletion {
  Connection* self;
  std::uint32_t exchange;
  void operator()(const error_code& ec) const { self->WatchCompleted(exchange, ec); }
};

void Server::Connection::BeginRequest(CancelSignal& hangUp) {
  ++exchange_;
  hangUp_ = &hangUp;
  state_ = State::kServing;
  hungUp_ = false;
  sawRequest_ = false;
}

void Server::Connection::Watch(bool drainedJustNow) {
  if (state_ != State::kServing) return;
  state_ = State::kWatching;
  if (drainedJustNow && drainedWaitCheap_) {
    QueueWatch(/*drained=*/true);
    return;
  }
  ++outstanding_;
  asio::post(socket_.get_executor(), Arm{this, exchange_});
}

void Server::Connection::EndRequest() {
  hangUp_ = nullptr;
  state_ = State::kReplying;
}

void Server::Connection::WithdrawWatch() {
  if (!watchQueued_) return;
  watchQueued_ = false;
  withdraw_.emit(asio::cancellation_type::terminal);
  // An idle connection holds no cancellation handler.
  withdraw_.slot().clear();
}

void Server::Connection::QueueWatch(bool drained) {
  watchQueued_ = true;
  ++outstanding_;
  auto handler = asio::bind_cancellation_slot(withdraw_.slot(), WatchCompletion{this, exchange_});
  if (drained) {
    socket_.AsyncWaitDrained(std::move(handler));
  } else {
    socket_.async_wait(Socket::wait_read, std::move(handler));
  }
}

void Server::Connection::WatchCompleted(std::uint32_t exchange, const error_code& ec) {
  --outstanding_;
  // A wait withdrawn after an earlier exchange; the slot may be another wait's by now.
  if (exchange != exchange_) return;
  watchQueued_ = false;
  withdraw_.slot().clear();
  if (state_ != State::kWatching || ec == asio::error::operation_aborted) return;
  if (!ec) {
    char byte = 0;
    error_code peekError;
    // The socket is non-blocking: this never waits.
    const std::size_t n = socket_.receive(asio::buffer(&byte, 1), Socket::message_peek, peekError);
    if (n > 0) {
      sawRequest_ = true;
      return;
    }
    if (peekError == asio::error::would_block) {
      QueueWatch(/*drained=*/drainedWaitCheap_);
      return;
    }
  }
  hungUp_ = true;
  hangUp_->Cancel();
}

}  // namespace verdane::http
