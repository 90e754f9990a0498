// One request on a connection and its reply: reading the header, refusing what cannot be served,
// the body read on demand, the handler's run and the reply's send. What it holds (the parser, the
// request and the reply) lives only while a request is in progress, not while the connection
// waits for the next one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection.hpp"
#include "http/framing.hpp"
#include "http/response_writer.hpp"

namespace verdane::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Operations are awaited as they are: no coroutine frame of Asio's own around each, as
// use_awaitable makes.
constexpr auto kAwaitedTuple = asio::as_tuple(asio::deferred);
using Parser = beast_http::request_parser<beast_http::string_body, ArenaAllocator<char>>;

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
    if (auto [waitError] = waited; waitError) {
      // A shutdown cancelled the wait (CloseIfIdle): the rest of the header may be here all the
      // same, its readiness not yet reported. A header completed by what has arrived is served.
      if (waitError == asio::error::operation_aborted) {
        HeaderRead read = ReadArrivedHeader(socket, buffer, parser);
        if (read.error != asio::error::would_block) co_return read;
      }
      co_return HeaderRead{waitError};
    }
    HeaderRead read = ReadArrivedHeader(socket, buffer, parser);
    if (read.error != asio::error::would_block) co_return read;
  }
}

// What a header read calls for.
enum class Verdict { kServe, kRefuse, kCloseUnanswered };

Verdict Judge(const HeaderRead& read, const Parser& parser) {
  if (!read.error && HasSoundFraming(parser.get())) return Verdict::kServe;
  // A header that never came (the client went away, or the read failed) gets no answer.
  if (read.error && read.error != beast_http::error::header_limit && !IsParseError(read.error)) {
    return Verdict::kCloseUnanswered;
  }
  return Verdict::kRefuse;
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

}  // namespace

// Reads the body only when a stage asks for it, so a refused request never costs its upload.
// Starts the connection's hang-up watch once the whole body has arrived.
class Server::Connection::Body final : public BodyReader {
 public:
  // Reads the parser's header now: the request takes it over.
  Body(Connection& conn, Parser& parser)
      : conn_(conn), parser_(parser), expectsContinue_(ExpectsContinue(parser.get())) {}

  asio::awaitable<Result<std::string>> ReadAll() override {
    if (const auto* arrived = Arrived()) co_return *arrived;
    Finish(co_await Read());
    co_return *result_;
  }

  const Result<std::string>* Arrived() override {
    if (!result_ && parser_.is_done()) Finish(std::move(parser_.get().body()));
    return result_ ? &*result_ : nullptr;
  }

  const Result<std::string>* IfRead() const override { return result_ ? &*result_ : nullptr; }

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
    if (*result_) conn_.Watch(/*drainedJustNow=*/false);
  }

  // Called only while the body has not all arrived.
  asio::awaitable<Result<std::string>> Read() {
    const std::size_t limit = conn_.server_.options_.maxBodyBytes;
    // What waits unparsed is one chunk-size line or the trailer block: header-sized, or a peer
    // trying to make this process hold an unbounded line.
    const std::size_t maxPendingBytes = conn_.server_.options_.maxHeaderBytes;
    Socket& socket = conn_.socket_;
    ReadBuffer& buffer = conn_.buffer_;
    // A declared length over the bound is refused before anything is read or reserved.
    if (auto length = parser_.content_length(); length && *length > limit) {
      co_return Fail(ErrBodyTooLarge);
    }
    if (expectsContinue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kAwaitedTuple);
      if (ec) co_return Fail(Error::FromCode(ec));
    }
    // The parser is fed here rather than inside Beast's read operation: it throws on a trailer
    // field too long for its header store, and only here can that be caught.
    while (!parser_.is_done()) {
      error_code ec;
      std::size_t used = 0;
      try {
        if (buffer.size() > 0) used = parser_.put(buffer.data(), ec);
      } catch (const std::exception& e) {
        co_return Fail(Error::New(std::string("http: malformed chunked body: ") + e.what()));
      }
      buffer.consume(used);
      if (parser_.get().body().size() > limit) co_return Fail(ErrBodyTooLarge);
      if (ec && ec != beast_http::error::need_more) co_return Fail(Error::FromCode(ec));
      if (parser_.is_done() || used > 0) continue;
      if (buffer.size() >= maxPendingBytes) {
        co_return Fail(Error::New("http: chunk header or trailer too long"));
      }
      auto space = buffer.prepare(std::max<std::size_t>(4096, buffer.capacity() - buffer.size()));
      auto [readError, n] = co_await socket.async_read_some(space, kAwaitedTuple);
      if (readError) co_return Fail(Error::FromCode(readError));
      buffer.commit(n);
    }
    co_return std::move(parser_.get().body());
  }

  static bool ExpectsContinue(const RequestHeader& msg) {
    if (msg.version() < 11) return false;
    auto it = msg.find(beast_http::field::expect);
    return it != msg.end() && boost::beast::iequals(it->value(), "100-continue");
  }

  Connection& conn_;
  Parser& parser_;
  const bool expectsContinue_;
  std::optional<Result<std::string>> result_;
};

// The steps of serving a request whose header is complete and sound, around the handler's run.
class Server::Connection::Exchange {
 public:
  // Starts the request: its context borrows the hang-up signal, and the watch starts at once when
  // the body has arrived with the header. `drained`: the header's read found the socket empty,
  // and nothing since has let the io_context poll.
  Exchange(Connection& conn, Parser& parser, RequestArena& arena, bool drained)
      : conn_(conn),
        parser_(parser),
        body_(conn, parser),
        req_{std::move(parser.get().base()), Context{}.WithBorrowedCancel(hangUp_), &body_},
        res_{beast_http::status::ok, req_.header.version(), conn.caches_->TakeBody(),
             ArenaAllocator<char>(arena)},
        head_(req_.header.method() == beast_http::verb::head),
        // A body parsed here, but asked for by no stage, counts as unread below, as it always
        // has.
        bodiless_(parser.is_done()) {
    conn.BeginRequest(hangUp_);
    if (!bodiless_) parser.get().body() = conn.caches_->TakeBody();
    if (ParseBodyAlreadyRead(parser, conn.buffer_, conn.server_.options_.maxBodyBytes)) {
      conn.Watch(/*drainedJustNow=*/drained);
    }
    if (conn.server_.observer_ != nullptr) {
      conn.server_.observer_->Started(req_, ClientSource(&Connection::ClientOf, &conn));
    }
  }

  Request& req() { return req_; }
  Response& res() { return res_; }

  // The handler is done (`failed`: it threw). The watch's wait, if armed, stays queued through
  // the reply, until the wait for the next request takes its place. False when the connection
  // closes without a reply.
  bool Finish(bool failed) {
    RequestObserver* observer = conn_.server_.observer_;
    if (observer != nullptr) observer->Finished(req_, failed ? nullptr : &res_);
    conn_.EndRequest();
    if (failed) return false;
    // A body left unread would be taken for the next request: close instead of guessing. A
    // client that has closed its side still gets its reply, and nothing more.
    requestRead_ = parser_.is_done() && (bodiless_ || body_.Asked());
    keepAlive_ =
        parser_.keep_alive() && requestRead_ && !conn_.server_.shuttingDown_ && !conn_.hungUp_;
    res_.keep_alive(keepAlive_);
    res_.prepare_payload();
    return true;
  }

  // Sends what of the reply the socket takes at once: usually all of it, without a wait or a
  // coroutine. A reply to HEAD announces the length a GET would get but carries no body; bytes
  // sent anyway would be read as the start of the next reply on this connection.
  error_code SendAtOnce(ResponseRest& rest) {
    return SendResponseAtOnce(conn_.socket_, res_, /*headerOnly=*/head_, rest,
                              conn_.caches_->replyHeader);
  }

  // The reply is out, or failed: what the connection does next.
  Outcome End(const error_code& writeError) {
    conn_.caches_->KeepBody(std::move(res_.body()));
    conn_.caches_->KeepBody(body_.TakeStorage());
    if (writeError) return Outcome::kClosed;
    if (keepAlive_) return Outcome::kServed;
    // The connection ends on the server's word while the client may still be sending.
    const bool linger =
        !conn_.hungUp_ && (!requestRead_ || conn_.buffer_.size() > 0 || conn_.sawRequest_);
    return linger ? Outcome::kLinger : Outcome::kClosed;
  }

 private:
  Connection& conn_;
  Parser& parser_;
  // Raised by the hang-up watch; borrowed by the request's context and every context derived
  // from it, all of which end with the request. A connection whose client hung up serves nothing
  // more, so one that waits for its next request needs no watch.
  CancelSignal hangUp_;
  Body body_;
  Request req_;
  Response res_;
  const bool head_;
  const bool bodiless_;
  bool requestRead_ = false;
  bool keepAlive_ = false;
};

asio::awaitable<Server::Connection::Outcome> Server::Connection::ServeExchange() {
  // Outlives everything below that holds header fields.
  RequestArena arena(caches_->arenaBlocks);
  // In the arena rather than in this frame, which then stays small enough for the frames each
  // thread keeps for reuse.
  const auto parser = MakeInArena<Parser>(arena, std::piecewise_construct, std::make_tuple(),
                                          std::make_tuple(ArenaAllocator<char>(arena)));
  parser->header_limit(static_cast<std::uint32_t>(server_.options_.maxHeaderBytes));
  parser->body_limit(boost::none);  // the body reader enforces the bound, after the filters
  HeaderRead read = ReadArrivedHeader(socket_, buffer_, *parser);
  if (read.error == asio::error::would_block && !server_.shuttingDown_) {
    read = co_await ReadHeaderRest(socket_, buffer_, *parser, drainedWaitCheap_);
  }
  // The header is still incomplete once a shutdown has begun (found so, or the wait for its rest
  // cancelled by it): nothing more is waited for, but for the first request of a connection
  // accepted a moment ago, whose client sent it, or is about to, before it could know.
  if (read.error == asio::error::would_block || read.error == asio::error::operation_aborted) {
    const auto graceEnd = accepted_ + server_.options_.firstRequestGrace;
    while (exchange_ == 0 && std::chrono::steady_clock::now() < graceEnd) {
      state_ = State::kGrace;
      const error_code waitError = co_await WaitReadableUntil(graceEnd);
      state_ = State::kReadingHeader;
      read = ReadArrivedHeader(socket_, buffer_, *parser);
      if (read.error != asio::error::would_block) break;
      if (waitError && waitError != asio::error::operation_aborted) break;
    }
    if (read.error == asio::error::would_block || read.error == asio::error::operation_aborted) {
      co_return Outcome::kEndUnused;
    }
  }
  switch (Judge(read, *parser)) {
    case Verdict::kServe:
      break;
    case Verdict::kCloseUnanswered:
      co_return Outcome::kClosed;
    case Verdict::kRefuse:
      state_ = State::kReplying;
      co_await WriteRefusal(socket_, read.error == beast_http::error::header_limit
                                         ? beast_http::status::request_header_fields_too_large
                                         : beast_http::status::bad_request);
      co_return Outcome::kLinger;
  }

  Exchange exchange(*this, *parser, arena, read.drained);
  bool failed = false;
  try {
    co_await server_.handler_(exchange.req(), exchange.res());
  } catch (const std::exception& e) {
    // A failing handler costs only its own connection; the server's own diagnostics go to
    // standard error, outside the structured log.
    std::fprintf(stderr, "http: panic serving request: %s\n", e.what());
    failed = true;
  }
  if (!exchange.Finish(failed)) co_return Outcome::kClosed;
  ResponseRest rest;
  error_code writeError = exchange.SendAtOnce(rest);
  if (!writeError && !rest.Empty())
    writeError = co_await SendResponseRest(socket_, std::move(rest));
  co_return exchange.End(writeError);
}

}  // namespace verdane::http
