#include "http/server.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_socket.hpp"
#include "http/framing.hpp"
#include "http/response_writer.hpp"
#include "http/thread_caches.hpp"

namespace verdane::http {

namespace asio = boost::asio;
using boost::system::error_code;

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

// Operations are awaited as they are: no coroutine frame of Asio's own around each, as
// use_awaitable makes.
constexpr auto kAwaitedTuple = asio::as_tuple(asio::deferred);
// A connection's read buffer is given back whenever it is empty between requests, so that an idle
// connection holds none; its memory comes from the small blocks each thread keeps for reuse.
using ReadBuffer = boost::beast::basic_flat_buffer<asio::recycling_allocator<char>>;
using Parser = beast_http::request_parser<beast_http::string_body, ArenaAllocator<char>>;

// A reply that leaves request bytes unread is followed by a lingering close: the client that is
// still sending would otherwise meet a reset, and a reset discards the reply it has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::size_t kLingerReadBytes = 16 * 1024;

// The fixed answers to requests that cannot be served at all; the connection closes after them.
asio::awaitable<void> WriteRefusal(Socket& socket, beast_http::status status) {
  Response res{status, 11};
  res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  res.set(beast_http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status));
  res.body() += ' ';
  res.body() += beast_http::obsolete_reason(status);
  res.prepare_payload();
  co_await WriteResponse(socket, res, /*headerOnly=*/false);
}

// Parse errors mean a malformed request; everything else is the peer going away or I/O failing.
bool IsParseError(const error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
         ec != beast_http::error::header_limit;
}

// Watches for the client hanging up while its request is served, so that work on the client's
// behalf not yet begun (a call to the agent) is not begun at all. Once the request's body is read,
// a wait for readability is left pending on the client socket: no read is tried, and nothing
// happens while the client stays silent. When the read that completed the request found the socket
// empty, the wait is queued at once and costs no system call (ConnectionSocket::AsyncWaitDrained);
// otherwise it is armed only once the handler has yielded, since a handler that answers at once
// needs no watch. When the wait ends, one peek at the socket tells why: an end of stream or an
// error cancels the request's context; bytes (a pipelined request) end the watch and stay in the
// socket for the next request; nothing at all (a spurious wake-up) arms the wait again.
//
// The watch belongs to the connection rather than to the exchange because its wait outlives the
// exchange. Asio's reactor re-arms the descriptor with a system call for a wait of its own started
// on an empty queue, but not for one queued behind another: so the watch's wait stays queued
// through the reply, the wait for the next request is queued behind it, and only then is the
// watch's withdrawn (Connection::WaitForRequest). A completion that comes after its exchange (the
// withdrawn wait's, or the arming of a handler that never yielded) does nothing, and the connection
// is not destroyed while one is still to run (Busy).
class HangUpWatch {
 public:
  // `drainedWaitCheap`: the drained wait saves its system call on this socket.
  HangUpWatch(ConnectionSocket& socket, bool drainedWaitCheap)
      : socket_(socket), drainedWaitCheap_(drainedWaitCheap) {}

  // A request whose context borrows `signal`, which must outlive the call of End.
  void Begin(CancelSignal& signal) {
    ++exchange_;
    signal_ = &signal;
    wanted_ = false;
    hungUp_ = false;
    sawRequest_ = false;
  }

  // Queues the wait at once when the socket has just been read empty, else arms it once the
  // handler yields; nothing more when already started.
  void Start(bool drainedJustNow) {
    if (wanted_ || signal_ == nullptr) return;
    wanted_ = true;
    if (drainedJustNow && drainedWaitCheap_) {
      Wait(/*drained=*/true);
      return;
    }
    ++outstanding_;
    asio::post(socket_.get_executor(), Arm{this, exchange_});
  }

  // The request is over: completions from now on do nothing. The wait stays queued.
  void End() {
    signal_ = nullptr;
    wanted_ = false;
  }

  bool HungUp() const { return hungUp_; }
  // The next request has begun to arrive during the last exchange; its bytes are in the socket.
  bool SawRequest() const { return sawRequest_; }
  // An arming or a completion is still to run.
  bool Busy() const { return outstanding_ > 0; }

  // Withdraws the watch's wait if it is still queued; its completion then comes aborted.
  void Withdraw() {
    if (!queued_) return;
    queued_ = false;
    withdraw_.emit(asio::cancellation_type::terminal);
    // An idle connection holds no cancellation handler.
    withdraw_.slot().clear();
  }

 private:
  struct Arm {
    HangUpWatch* self;
    std::uint32_t exchange;
    void operator()() const {
      --self->outstanding_;
      if (exchange == self->exchange_ && self->wanted_) self->Wait(/*drained=*/false);
    }
  };

  struct Completion {
    HangUpWatch* self;
    std::uint32_t exchange;
    void operator()(const error_code& ec) const { self->Completed(exchange, ec); }
  };

  void Wait(bool drained) {
    queued_ = true;
    ++outstanding_;
    auto handler = asio::bind_cancellation_slot(withdraw_.slot(), Completion{this, exchange_});
    if (drained) {
      socket_.AsyncWaitDrained(std::move(handler));
    } else {
      socket_.async_wait(Socket::wait_read, std::move(handler));
    }
  }

  void Completed(std::uint32_t exchange, const error_code& ec) {
    --outstanding_;
    // A wait withdrawn after an earlier exchange; the slot may be another wait's by now.
    if (exchange != exchange_) return;
    queued_ = false;
    withdraw_.slot().clear();
    if (signal_ == nullptr || ec == asio::error::operation_aborted) return;
    if (!ec) {
      char byte = 0;
      error_code peekError;
      // The socket is non-blocking: this never waits.
      const std::size_t n =
          socket_.receive(asio::buffer(&byte, 1), Socket::message_peek, peekError);
      if (n > 0) {
        sawRequest_ = true;
        return;
      }
      if (peekError == asio::error::would_block) {
        Wait(/*drained=*/drainedWaitCheap_);
        return;
      }
    }
    hungUp_ = true;
    signal_->Cancel();
  }

  ConnectionSocket& socket_;
  const bool drainedWaitCheap_;
  CancelSignal* signal_ = nullptr;  // the request's, between Begin and End
  asio::cancellation_signal withdraw_;
  std::uint32_t exchange_ = 0;     // counts requests, so that late completions know theirs
  std::uint32_t outstanding_ = 0;  // armings and waits whose handlers have not run yet
  bool wanted_ = false;            // between Start and End
  bool queued_ = false;            // the wait is in the reactor's queue, to our knowledge
  bool hungUp_ = false;
  bool sawRequest_ = false;
};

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
  alignas(std::max_align_t) unsigned char storage_[208];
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

// The socket as Beast's reads see it, remembering whether the last read left nothing to read.
class DrainNotingReader {
 public:
  explicit DrainNotingReader(ConnectionSocket& socket) : socket_(socket) {}

  // Into the first buffer only, as a read of some bytes may.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return socket_.ReadSome(*asio::buffer_sequence_begin(buffers), drained_, ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool Drained() const { return drained_; }

 private:
  ConnectionSocket& socket_;
  bool drained_ = false;
};

struct HeaderRead {
  error_code error;
  bool drained = false;  // the read that completed the header found the socket empty
};

// Parses what has arrived of a request's header into `parser`, reading what the non-blocking
// socket holds; would_block when the header is still incomplete and the socket has been read empty.
// Usually the whole header is here when the connection turns readable: no wait, and no coroutine.
HeaderRead ReadArrivedHeader(ConnectionSocket& socket, ReadBuffer& buffer, Parser& parser) {
  DrainNotingReader reader(socket);
  error_code ec;
  beast_http::read_header(reader, buffer, parser, ec);
  return HeaderRead{ec, reader.Drained()};
}

// Waits for the rest of a header that ReadArrivedHeader left incomplete, reading it as it comes.
// One wait and one read at a time, with nothing but the wait pending while the client is silent.
asio::awaitable<HeaderRead> ReadHeaderRest(ConnectionSocket& socket, ReadBuffer& buffer,
                                           Parser& parser, bool drainedWaitCheap) {
  for (;;) {
    // The last read has just found the socket empty.
    std::tuple<error_code> waited;
    if (drainedWaitCheap) {
      waited = co_await socket.AsyncWaitDrained(kAwaitedTuple);
    } else {
      waited = co_await socket.async_wait(Socket::wait_read, kAwaitedTuple);
    }
    if (auto [waitError] = waited; waitError) co_return HeaderRead{waitError};
    HeaderRead read = ReadArrivedHeader(socket, buffer, parser);
    if (read.error != asio::error::would_block) co_return read;
  }
}

// Parses a body that has arrived whole with its header, so that the request is complete before
// any stage asks for it; a body that is chunked, declared over `limit`, or not all here is left
// to the body reader. True when the request is complete.
bool ParseBodyAlreadyRead(Parser& parser, ReadBuffer& buffer, std::size_t limit) {
  if (parser.is_done()) return true;
  const auto length = parser.content_length();
  if (parser.chunked() || !length || *length > limit || buffer.size() < *length) return false;
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  return !ec && parser.is_done();
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

class Server::Connection {
 public:
  explicit Connection(Socket s)
      : socket(std::move(s)),
        drainedWaitCheap(socket.DrainedWaitIsCheap() && socket.ReportWhatReadsLeave()),
        watch(socket, drainedWaitCheap) {}

  // Ends the connection when it has no request in progress: it waits for a request, has sent only
  // part of a header, or lingers after its last reply. Runs on the connection's thread, where the
  // serving coroutine also runs, so the idle flag and the socket are never raced. The pending wait
  // is cancelled rather than the socket closed: a header that has just arrived (the wait's
  // completion already queued) is then still served.
  void CloseIfIdle(const std::shared_ptr<Connection>& self) {
    asio::post(socket.get_executor(), [self] {
      if (self->idle) {
        error_code ignored;
        self->socket.cancel(ignored);
      }
    });
  }

  // Waits until the socket is readable: the next request, or the client hanging up. The wait is
  // queued first and only then is the hang-up watch's withdrawn, so that it is added to a queue
  // that is not empty (no system call).
  template <class Token>
  auto WaitForRequest(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, Connection* self) {
          self->socket.async_wait(
              Socket::wait_read,
              asio::bind_allocator(IdleWaitAllocator<void>(self->idleWait), std::move(handler)));
          self->watch.Withdraw();
        },
        token, this);
  }

  // Half-closes, then reads and discards what the client still sends until it closes its side,
  // the time or the byte bound runs out, or a shutdown cancels the read; the caller closes after.
  static asio::awaitable<void> Linger(std::shared_ptr<Connection> self) {
    Socket& socket = self->socket;
    error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    asio::steady_timer timer(socket.get_executor(), kLingerTime);
    timer.async_wait([self](const error_code& ec) {
      if (!ec) {
        error_code cancelError;
        self->socket.cancel(cancelError);
      }
    });
    self->buffer.clear();
    // The timer ends only a read that waits; reads that find bytes at once complete without
    // waiting, so a client that keeps the socket full is held to the time here.
    const auto end = std::chrono::steady_clock::now() + kLingerTime;
    std::size_t discarded = 0;
    while (discarded < kLingerBytes && std::chrono::steady_clock::now() < end) {
      auto [ec, n] =
          co_await socket.async_read_some(self->buffer.prepare(kLingerReadBytes), kAwaitedTuple);
      if (ec) break;
      discarded += n;
    }
    timer.cancel();
  }

  ConnectionSocket socket;
  // The drained wait saves its system call on this socket.
  const bool drainedWaitCheap;
  ReadBuffer buffer;
  HangUpWatch watch;
  IdleWaitStore idleWait;
  ThreadCaches* caches = nullptr;  // the connection's thread's, once it is served there
  bool idle = true;                // touched only on the connection's thread
};

namespace {

// Reads the body only when a stage asks for it, so a refused request never costs its upload.
class ParserBodyReader final : public BodyReader {
 public:
  // `watch` starts once the whole body has arrived. Reads the parser's header now: the request
  // takes it over.
  ParserBodyReader(Socket& socket, ReadBuffer& buffer, Parser& parser, std::size_t limit,
                   std::size_t maxPendingBytes, HangUpWatch& watch)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        limit_(limit),
        maxPendingBytes_(maxPendingBytes),
        expectsContinue_(ExpectsContinue(parser.get())),
        watch_(watch) {}

  asio::awaitable<Result<std::string>> ReadAll() override {
    if (const auto* arrived = Arrived()) co_return *arrived;
    Finish(co_await Read());
    co_return *result_;
  }

  const Result<std::string>* Arrived() override {
    if (!result_ && parser_.is_done()) Finish(std::move(parser_.get().body()));
    return result_ ? &*result_ : nullptr;
  }

  // A stage has asked for the body.
  bool Asked() const { return result_.has_value(); }

  // The storage of the body, read or not, once the exchange no longer needs it.
  std::string TakeStorage() {
    if (result_ && *result_) return std::move(**result_);
    return std::move(parser_.get().body());
  }

 private:
  void Finish(Result<std::string> result) {
    result_ = std::move(result);
    if (*result_) watch_.Start(/*drainedJustNow=*/false);
  }

  // Called only while the body has not all arrived.
  asio::awaitable<Result<std::string>> Read() {
    // A declared length over the bound is refused before anything is read or reserved.
    if (auto length = parser_.content_length(); length && *length > limit_) {
      co_return Fail(ErrBodyTooLarge);
    }
    if (expectsContinue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwaitedTuple);
      if (ec) co_return Fail(Error::FromCode(ec));
    }
    // The parser is fed here rather than inside Beast's read operation: it throws on a trailer
    // field too long for its header store, and only here can that be caught.
    while (!parser_.is_done()) {
      error_code ec;
      std::size_t used = 0;
      try {
        if (buffer_.size() > 0) used = parser_.put(buffer_.data(), ec);
      } catch (const std::exception& e) {
        co_return Fail(Error::New(std::string("http: malformed chunked body: ") + e.what()));
      }
      buffer_.consume(used);
      if (parser_.get().body().size() > limit_) co_return Fail(ErrBodyTooLarge);
      if (ec && ec != beast_http::error::need_more) co_return Fail(Error::FromCode(ec));
      if (parser_.is_done() || used > 0) continue;
      // What waits unparsed is one chunk-size line or the trailer block: header-sized, or a
      // peer trying to make this process hold an unbounded line.
      if (buffer_.size() >= maxPendingBytes_) {
        co_return Fail(Error::New("http: chunk header or trailer too long"));
      }
      auto space =
          buffer_.prepare(std::max<std::size_t>(4096, buffer_.capacity() - buffer_.size()));
      auto [readError, n] = co_await socket_.async_read_some(space, kAwaitedTuple);
      if (readError) co_return Fail(Error::FromCode(readError));
      buffer_.commit(n);
    }
    co_return std::move(parser_.get().body());
  }

  static bool ExpectsContinue(const RequestHeader& msg) {
    if (msg.version() < 11) return false;
    auto it = msg.find(beast_http::field::expect);
    return it != msg.end() && boost::beast::iequals(it->value(), "100-continue");
  }

  Socket& socket_;
  ReadBuffer& buffer_;
  Parser& parser_;
  std::size_t limit_;
  std::size_t maxPendingBytes_;
  bool expectsContinue_;
  HangUpWatch& watch_;
  std::optional<Result<std::string>> result_;
};

}  // namespace

// One Serve call's acceptor and the connections it accepted. Its lock is taken when a connection
// opens or closes and by Shutdown, never while a request is served.
struct Server::Listener {
  std::mutex mutex;
  std::shared_ptr<Acceptor> acceptor;
  // Keyed by address, so that a closing connection removes itself in constant time.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
};

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

Server::~Server() = default;

asio::awaitable<Status> Server::Serve(Acceptor acceptor,
                                      std::vector<asio::any_io_executor> executors) {
  if (executors.empty()) executors.push_back(acceptor.get_executor());
  auto listener = std::make_shared<Listener>();
  // Shared with Shutdown, which closes it from another thread.
  listener->acceptor = std::make_shared<Acceptor>(std::move(acceptor));
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) co_return Fail(ErrServerClosed);
    listeners_.push_back(listener);
  }
  Acceptor& accepting = *listener->acceptor;
  Status result;
  asio::steady_timer backoff(accepting.get_executor());
  auto delay = std::chrono::milliseconds(5);
  std::size_t next = 0;
  for (;;) {
    const asio::any_io_executor& executor = executors[next];
    auto [ec, socket] = co_await accepting.async_accept(executor, kAwaitedTuple);
    if (ec) {
      if (shuttingDown_) {
        result = Fail(ErrServerClosed);
        break;
      }
      // Running out of descriptors is a passing condition; serving goes on after a pause.
      if (IsTemporaryAcceptError(ec)) {
        backoff.expires_after(delay);
        co_await backoff.async_wait(kAwaitedTuple);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = Fail(Error::FromCode(ec, "accept: " + ec.message()));
      break;
    }
    delay = std::chrono::milliseconds(5);
    next = (next + 1) % executors.size();
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(listener->mutex);
      listener->connections.emplace(conn.get(), conn);
    }
    asio::co_spawn(executor, RunConnection(std::move(conn), listener), asio::detached);
  }
  std::lock_guard lock(listener->mutex);
  listener->acceptor = nullptr;
  co_return result;
}

asio::awaitable<void> Server::RunConnection(std::shared_ptr<Connection> conn,
                                            std::shared_ptr<Listener> listener) {
  ConnectionSocket& socket = conn->socket;
  // Looked up once, on the connection's own thread.
  conn->caches = &ThreadCaches::Current();
  Exchange outcome = Exchange::kClosed;
  // Reads made outside Asio's own operations (the header's) must never block this thread.
  error_code nonBlockingError;
  socket.non_blocking(true, nonBlockingError);
  while (!nonBlockingError) {
    // Until a request's header is complete the connection has no request in progress, and a
    // graceful shutdown may end it (while it waits, or while a header is still arriving). While
    // nothing has arrived it holds no read buffer and no parser, only a wait for readability:
    // that is most of what thousands of idle keep-alive connections cost. Bytes already buffered
    // (a pipelined request) are parsed at once.
    // Nor is there anything to wait for when the hang-up watch saw the next request arrive.
    conn->idle = true;
    if (conn->buffer.size() > 0 || conn->watch.SawRequest()) {
      conn->watch.Withdraw();
    } else {
      conn->buffer.shrink_to_fit();
      if (shuttingDown_) break;
      auto [ec] = co_await conn->WaitForRequest(kAwaitedTuple);
      if (ec) break;
    }
    outcome = co_await ServeExchange(*conn);
    if (outcome != Exchange::kServed) break;
  }
  conn->watch.Withdraw();
  if (outcome == Exchange::kLinger) {
    conn->idle = true;  // the reply is out; a shutdown need not wait for the drain
    co_await Connection::Linger(conn);
  }
  error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
  // The watch's late completions (closing cancelled its wait) still refer to the connection.
  while (conn->watch.Busy()) co_await asio::post(socket.get_executor(), asio::use_awaitable);
  std::lock_guard lock(listener->mutex);
  listener->connections.erase(conn.get());
}

// One request and its reply. What it holds (the parser, the request and the reply) lives only
// while a request is in progress, not while the connection waits for the next one.
asio::awaitable<Server::Exchange> Server::ServeExchange(Connection& conn) {
  // Outlives everything below that holds header fields.
  ThreadCaches& caches = *conn.caches;
  RequestArena arena(caches.arenaBlocks);
  // In the arena rather than in this frame, which then stays small enough for the frames each
  // thread keeps for reuse.
  const auto parserOwner = MakeInArena<Parser>(arena, std::piecewise_construct, std::make_tuple(),
                                               std::make_tuple(ArenaAllocator<char>(arena)));
  Parser& parser = *parserOwner;
  parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
  parser.body_limit(boost::none);  // the body reader enforces the bound, after the filters
  HeaderRead read = ReadArrivedHeader(conn.socket, conn.buffer, parser);
  if (read.error == asio::error::would_block) {
    read = co_await ReadHeaderRest(conn.socket, conn.buffer, parser, conn.drainedWaitCheap);
  }
  conn.idle = false;
  if (read.error || !HasSoundFraming(parser.get())) {
    // A header that never came (the client went away, or the read failed) gets no answer.
    if (read.error && read.error != beast_http::error::header_limit && !IsParseError(read.error)) {
      co_return Exchange::kClosed;
    }
    co_await WriteRefusal(conn.socket, read.error == beast_http::error::header_limit
                                           ? beast_http::status::request_header_fields_too_large
                                           : beast_http::status::bad_request);
    co_return Exchange::kLinger;
  }

  // Raised by the hang-up watch; borrowed by the request's context and every context derived
  // from it, all of which end with the request. A connection whose client hung up serves nothing
  // more, so one that waits for its next request needs no watch.
  CancelSignal hangUp;
  conn.watch.Begin(hangUp);
  ParserBodyReader body(conn.socket, conn.buffer, parser, options_.maxBodyBytes,
                        options_.maxHeaderBytes, conn.watch);
  const unsigned version = parser.get().version();
  const bool head = parser.get().method() == beast_http::verb::head;
  Request req{std::move(parser.get().base()), Context{}.WithBorrowedCancel(hangUp), &body};
  Response res{beast_http::status::ok, version, caches.TakeBody(), ArenaAllocator<char>(arena)};
  // A body parsed here, but asked for by no stage, counts as unread below, as it always has.
  const bool bodiless = parser.is_done();
  if (!bodiless) parser.get().body() = caches.TakeBody();
  // Nothing since the header's read has let the io_context poll.
  if (ParseBodyAlreadyRead(parser, conn.buffer, options_.maxBodyBytes)) {
    conn.watch.Start(/*drainedJustNow=*/read.drained);
  }
  bool failed = false;
  if (observer_ != nullptr) observer_->Started(req);
  try {
    co_await handler_(req, res);
  } catch (const std::exception& e) {
    // A failing handler costs only its own connection; the server's own diagnostics go to
    // standard error, outside the structured log.
    std::fprintf(stderr, "http: panic serving request: %s\n", e.what());
    failed = true;
  }
  if (observer_ != nullptr) observer_->Finished(req, failed ? nullptr : &res);
  // The watch's wait, if armed, stays queued through the reply, until the wait for the next
  // request takes its place.
  conn.watch.End();
  if (failed) co_return Exchange::kClosed;

  // A body left unread would be taken for the next request: close instead of guessing. A client
  // that has closed its side still gets its reply, and nothing more.
  const bool requestRead = parser.is_done() && (bodiless || body.Asked());
  bool keepAlive = parser.keep_alive() && requestRead && !shuttingDown_ && !conn.watch.HungUp();
  res.keep_alive(keepAlive);
  res.prepare_payload();
  // A reply to HEAD announces the length a GET would get but carries no body; bytes sent
  // anyway would be read as the start of the next reply on this connection.
  // Usually the socket takes the whole reply at once, without a wait or a coroutine.
  ResponseRest rest;
  error_code writeError =
      SendResponseAtOnce(conn.socket, res, /*headerOnly=*/head, rest, caches.replyHeader);
  if (!writeError && !rest.Empty()) {
    writeError = co_await SendResponseRest(conn.socket, std::move(rest));
  }
  caches.KeepBody(std::move(res.body()));
  caches.KeepBody(body.TakeStorage());
  if (writeError) co_return Exchange::kClosed;
  if (keepAlive) co_return Exchange::kServed;
  // Set when the connection ends on the server's word while the client may still be sending.
  const bool linger =
      !conn.watch.HungUp() && (!requestRead || conn.buffer.size() > 0 || conn.watch.SawRequest());
  co_return linger ? Exchange::kLinger : Exchange::kClosed;
}

asio::awaitable<Status> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    listeners = listeners_;
  }
  for (const auto& listener : listeners) {
    std::lock_guard lock(listener->mutex);
    if (listener->acceptor != nullptr) {
      asio::post(listener->acceptor->get_executor(), [acceptor = listener->acceptor] {
        error_code ignored;
        acceptor->close(ignored);
      });
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    bool finished = true;
    for (const auto& listener : listeners) {
      std::lock_guard lock(listener->mutex);
      for (const auto& [key, conn] : listener->connections) conn->CloseIfIdle(conn);
      finished = finished && listener->connections.empty() && listener->acceptor == nullptr;
    }
    if (finished) co_return Status{};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Fail(ErrDeadlineExceeded);
    timer.expires_at(std::min(deadline, now + pause));
    co_await timer.async_wait(kAwaitedTuple);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace verdane::http
