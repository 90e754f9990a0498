#include "http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/framing.hpp"

namespace verdane::http {

namespace asio = boost::asio;
using boost::system::error_code;

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using Socket = asio::generic::stream_protocol::socket;
using Parser = beast_http::request_parser<beast_http::string_body>;

// A reply that leaves request bytes unread is followed by a lingering close: the client that is
// still sending would otherwise meet a reset, and a reset discards the reply it has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::size_t kLingerReadBytes = 16 * 1024;

// What an idle connection may keep of its read buffer; a larger one (a big header) goes back.
constexpr std::size_t kIdleBufferBytes = 8 * 1024;

// The fixed answers to requests that cannot be served at all; the connection closes after them.
asio::awaitable<void> WriteRefusal(Socket& socket, beast_http::status status, std::string text) {
  Response res{status, 11};
  res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  res.set(beast_http::field::connection, "close");
  res.body() = std::move(text);
  res.prepare_payload();
  co_await beast_http::async_write(socket, res, kUseTuple);
}

// Parse errors mean a malformed request; everything else is the peer going away or I/O failing.
bool IsParseError(const error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
         ec != beast_http::error::header_limit;
}

// Cancels the request's context when its client hangs up while the request is served, so that
// work on the client's behalf not yet begun (a call to the agent) is not begun at all. It watches
// from the end of the body to the reply; everything here runs on the connection's strand.
struct HangUpWatch {
  std::shared_ptr<CancelSignal> signal = std::make_shared<CancelSignal>();
  bool started = false;
  bool replying = false;
};

// `connection` owns `socket`; holding it keeps the socket alive while the wait is pending.
asio::awaitable<void> WatchForHangUp(Socket& socket,
                                     [[maybe_unused]] std::shared_ptr<void> connection,
                                     std::shared_ptr<HangUpWatch> watch) {
  if (watch->replying) co_return;
  auto [ec] = co_await socket.async_wait(Socket::wait_read, kUseTuple);
  if (watch->replying || ec == asio::error::operation_aborted) co_return;
  // Readable: the client either hung up or has already sent its next request (pipelining).
  char next = 0;
  const ssize_t n = ::recv(socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
  const bool stillThere = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  if (ec || !stillThere) watch->signal->Cancel();
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

class Server::Connection {
 public:
  explicit Connection(Socket s) : socket(std::move(s)) {}

  // Ends the connection when it has no request in progress: it waits for a request, has sent only
  // part of a header, or lingers after its last reply. Runs on the connection's strand, where the
  // serving coroutine also runs, so the idle flag and the socket are never raced. The pending read
  // is cancelled rather than the socket closed: a header whose parsing has just completed (its
  // completion already queued) is then still served.
  void CloseIfIdle(const std::shared_ptr<Connection>& self) {
    asio::post(socket.get_executor(), [self] {
      if (self->idle) {
        error_code ignored;
        self->socket.cancel(ignored);
      }
    });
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
    std::size_t discarded = 0;
    while (discarded < kLingerBytes) {
      auto [ec, n] =
          co_await socket.async_read_some(self->buffer.prepare(kLingerReadBytes), kUseTuple);
      if (ec) break;
      discarded += n;
    }
    timer.cancel();
  }

  Socket socket;
  boost::beast::flat_buffer buffer;
  bool idle = true;  // touched only on the connection's strand
};

namespace {

// Reads the body only when a stage asks for it, so a refused request never costs its upload.
class ParserBodyReader final : public BodyReader {
 public:
  // `whenRead` runs once the whole body has arrived.
  ParserBodyReader(Socket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
                   std::size_t limit, std::size_t maxPendingBytes, std::function<void()> whenRead)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        limit_(limit),
        maxPendingBytes_(maxPendingBytes),
        whenRead_(std::move(whenRead)) {}

  asio::awaitable<Result<std::string>> ReadAll() override {
    if (!result_) {
      result_ = co_await Read();
      if (*result_) whenRead_();
    }
    co_return *result_;
  }

 private:
  asio::awaitable<Result<std::string>> Read() {
    if (parser_.is_done()) co_return std::move(parser_.get().body());
    // A declared length over the bound is refused before anything is read or reserved.
    if (auto length = parser_.content_length(); length && *length > limit_) {
      co_return Fail(ErrBodyTooLarge);
    }
    if (ExpectsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUseTuple);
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
      auto [readError, n] = co_await socket_.async_read_some(space, kUseTuple);
      if (readError) co_return Fail(Error::FromCode(readError));
      buffer_.commit(n);
    }
    co_return std::move(parser_.get().body());
  }

  bool ExpectsContinue() const {
    const auto& msg = parser_.get();
    if (msg.version() < 11) return false;
    auto it = msg.find(beast_http::field::expect);
    return it != msg.end() && boost::beast::iequals(it->value(), "100-continue");
  }

  Socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  std::size_t limit_;
  std::size_t maxPendingBytes_;
  std::function<void()> whenRead_;
  std::optional<Result<std::string>> result_;
};

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : executor_(std::move(executor)), handler_(std::move(handler)), options_(options) {}

Server::~Server() = default;

asio::awaitable<Status> Server::Serve(Acceptor listener) {
  // Shared with Shutdown, which closes it from another task.
  auto owned = std::make_shared<Acceptor>(std::move(listener));
  Acceptor& acceptor = *owned;
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) co_return Fail(ErrServerClosed);
    acceptor_ = owned;
  }
  Status result;
  asio::steady_timer backoff(acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto strand = asio::make_strand(executor_);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
    if (ec) {
      if (shuttingDown_) {
        result = Fail(ErrServerClosed);
        break;
      }
      // Running out of descriptors is a passing condition; serving goes on after a pause.
      if (IsTemporaryAcceptError(ec)) {
        backoff.expires_after(delay);
        co_await backoff.async_wait(kUseTuple);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = Fail(Error::FromCode(ec, "accept: " + ec.message()));
      break;
    }
    delay = std::chrono::milliseconds(5);
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      connections_.emplace(conn.get(), conn);
    }
    asio::co_spawn(strand, RunConnection(conn), asio::detached);
  }
  std::lock_guard lock(mutex_);
  acceptor_ = nullptr;
  co_return result;
}

asio::awaitable<void> Server::RunConnection(std::shared_ptr<Connection> conn) {
  Socket& socket = conn->socket;
  // Set when the connection ends on the server's word while the client may still be sending.
  bool linger = false;
  for (;;) {
    // Until a request's header is complete the connection has no request in progress, and a
    // graceful shutdown may end it (while it waits, or while a header is still arriving).
    conn->idle = true;
    if (conn->buffer.size() == 0) {
      if (conn->buffer.capacity() > kIdleBufferBytes) conn->buffer.shrink_to_fit();
      if (shuttingDown_) break;
      auto [ec] = co_await socket.async_wait(Socket::wait_read, kUseTuple);
      if (ec) break;
    }

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    parser.body_limit(boost::none);  // the body reader enforces the bound, after the filters
    auto [ec, n] = co_await beast_http::async_read_header(socket, conn->buffer, parser, kUseTuple);
    conn->idle = false;
    if (ec) {
      if (ec == beast_http::error::header_limit) {
        co_await WriteRefusal(socket, beast_http::status::request_header_fields_too_large,
                              "431 Request Header Fields Too Large");
        linger = true;
      } else if (IsParseError(ec)) {
        co_await WriteRefusal(socket, beast_http::status::bad_request, "400 Bad Request");
        linger = true;
      }
      break;
    }
    if (!HasSoundFraming(parser.get())) {
      co_await WriteRefusal(socket, beast_http::status::bad_request, "400 Bad Request");
      linger = true;
      break;
    }

    auto watch = std::make_shared<HangUpWatch>();
    auto startWatch = [&socket, conn, watch] {
      if (watch->started) return;
      watch->started = true;
      asio::co_spawn(socket.get_executor(), WatchForHangUp(socket, conn, watch), asio::detached);
    };
    ParserBodyReader body(socket, conn->buffer, parser, options_.maxBodyBytes,
                          options_.maxHeaderBytes, startWatch);
    Request req{parser.get().base(), Context{}.WithCancel(watch->signal), &body};
    Response res{beast_http::status::ok, parser.get().version()};
    if (parser.is_done()) startWatch();
    bool failed = false;
    try {
      co_await handler_(req, res);
    } catch (const std::exception& e) {
      // A failing handler costs only its own connection; the server's own diagnostics go to
      // standard error, outside the structured log.
      std::cerr << "http: panic serving request: " << e.what() << std::endl;
      failed = true;
    }
    // The watch is the only operation pending on the socket now; stop it before replying.
    watch->replying = true;
    if (watch->started) {
      error_code ignored;
      socket.cancel(ignored);
    }
    if (failed) break;

    // A body left unread would be taken for the next request: close instead of guessing.
    bool keepAlive = parser.keep_alive() && parser.is_done() && !shuttingDown_;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    // A reply to HEAD announces the length a GET would get but carries no body; bytes sent
    // anyway would be read as the start of the next reply on this connection.
    beast_http::response_serializer<beast_http::string_body> serializer(res);
    auto [wec, written] =
        req.header.method() == beast_http::verb::head
            ? co_await beast_http::async_write_header(socket, serializer, kUseTuple)
            : co_await beast_http::async_write(socket, serializer, kUseTuple);
    if (wec) break;
    if (!keepAlive) {
      linger = !parser.is_done() || conn->buffer.size() > 0;
      break;
    }
  }
  if (linger) {
    conn->idle = true;  // the reply is out; a shutdown need not wait for the drain
    co_await Connection::Linger(conn);
  }
  error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
  Forget(conn.get());
}

void Server::Forget(Connection* conn) {
  std::lock_guard lock(mutex_);
  connections_.erase(conn);
}

asio::awaitable<Status> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    if (acceptor_ != nullptr) {
      asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
        error_code ignored;
        acceptor->close(ignored);
      });
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, conn] : connections_) conn->CloseIfIdle(conn);
      if (connections_.empty() && acceptor_ == nullptr) co_return Status{};
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Fail(ErrDeadlineExceeded);
    timer.expires_at(std::min(deadline, now + pause));
    co_await timer.async_wait(kUseTuple);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace verdane::http
