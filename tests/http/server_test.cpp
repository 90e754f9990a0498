#include "http/server.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/raw_http.hpp"

namespace verdane::http {
namespace {

namespace asio = boost::asio;
using verdane::testing::RawHttpClient;

// Serves one handler on 127.0.0.1 with a chosen port, as the daemon does: two I/O threads, each
// running its own io_context; the listener on the first hands connections to both in turn.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(std::move(handler), options);
    asio::ip::tcp::acceptor tcp(first_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = tcp.local_endpoint().port();
    Acceptor acceptor(first_);
    acceptor.assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), tcp.release());
    served_ = asio::co_spawn(
        first_,
        server_->Serve(std::move(acceptor), {first_.get_executor(), second_.get_executor()}),
        asio::use_future);
    threads_.emplace_back([this] { first_.run(); });
    threads_.emplace_back([this] { second_.run(); });
  }

  Status Shutdown(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    return asio::co_spawn(first_, server_->Shutdown(deadline), asio::use_future).get();
  }

  // Ends serving; Start may serve anew after it.
  void Stop() {
    if (server_) (void)Shutdown(std::chrono::milliseconds(2000));
    first_.stop();
    second_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    server_.reset();
    first_.restart();
    second_.restart();
  }

  void TearDown() override { Stop(); }

  asio::io_context first_{1};
  asio::io_context second_{1};
  asio::executor_work_guard<asio::io_context::executor_type> firstWork_{first_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> secondWork_{second_.get_executor()};
  std::unique_ptr<Server> server_;
  std::future<Status> served_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// A handler that echoes the body it read, or the failure text. It appends to the reply's body, so
// a body the server hands over with something left in it shows in the reply.
Handler EchoBody() {
  return [](Request& req, Response& res) -> asio::awaitable<void> {
    auto body = co_await req.ReadBody();
    if (body) {
      res.body() += *body;
    } else {
      res.result(beast_http::status::bad_request);
      res.body() = body.error().Text();
    }
  };
}

// Keep-alive: several requests travel over one connection, and chunked bodies are decoded. Each
// reply's body starts empty, also where the thread reuses the storage of the one before.
TEST_F(ServerFixture, ServesKeepAliveRequestsAndChunkedBodies) {
  Start(EchoBody());
  RawHttpClient client(port_);
  auto first = client.RoundTrip(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 24\r\n\r\nhello, keep-alive client");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "hello, keep-alive client");
  auto second = client.RoundTrip(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "abcde");
}

// A header is served however its bytes are split: the part that has arrived is kept while the
// rest is awaited, also when it came behind a complete request that has been answered meanwhile.
TEST_F(ServerFixture, ServesHeadersThatArriveInPieces) {
  Start(EchoBody());
  struct Case {
    const char* name;
    std::string first;
    int answeredBeforeTheRest;
    std::string rest;
  };
  const std::string request = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  const Case cases[] = {
      {"split header", "POST /a HTTP/1.1\r\nHo", 0, "st: x\r\nContent-Length: 2\r\n\r\nok"},
      {"split after the request line", "POST /a HTTP/1.1\r\n", 0,
       "Host: x\r\nContent-Length: 2\r\n\r\nok"},
      {"pipelined, second split", request + "POST /b HTTP/1.1\r\nHost", 1,
       ": x\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port_);
    client.Send(c.first);
    for (int i = 0; i < c.answeredBeforeTheRest; ++i) {
      auto res = client.Read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body(), "ok");
    }
    auto res = client.RoundTrip(c.rest);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "ok");
    auto next = client.RoundTrip(request);  // and the connection is still kept alive
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "ok");
  }
}

// A reply to HEAD keeps its length header but sends no body, so the reply that follows on the
// same connection starts right after its header block.
TEST_F(ServerFixture, HeadRepliesCarryNoBody) {
  Start([](Request&, Response& res) -> asio::awaitable<void> {
    res.result(beast_http::status::not_found);
    res.body() = "nothing here\n";
    co_return;
  });
  RawHttpClient client(port_);
  client.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw;
  while (raw.find("nothing here\n") == std::string::npos) {
    std::string more = client.ReadSome();
    ASSERT_FALSE(more.empty()) << raw;
    raw += more;
  }
  const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n";
  EXPECT_EQ(raw, head + head + "nothing here\n");
}

// The body bound holds for declared lengths (refused unread) and for chunked uploads.
TEST_F(ServerFixture, RefusesBodiesOverTheBound) {
  Start(EchoBody(), ServerOptions{.maxBodyBytes = 4});
  RawHttpClient declared(port_);
  auto res = declared.RoundTrip("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), ErrBodyTooLarge.Text());
  EXPECT_TRUE(declared.ClosedByPeer());

  RawHttpClient chunked(port_);
  res = chunked.RoundTrip(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), ErrBodyTooLarge.Text());

  RawHttpClient exact(port_);
  res = exact.RoundTrip("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "abcd");
}

// A stage that answers without reading the body never asks the client for it, and the
// connection is closed rather than reading leftovers as the next request; also when the whole
// body came with the header.
TEST_F(ServerFixture, UnreadBodyIsNeverRequestedAndClosesTheConnection) {
  Start([](Request&, Response& res) -> asio::awaitable<void> {
    res.result(beast_http::status::unauthorized);
    co_return;
  });
  for (const char* request :
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"}) {
    SCOPED_TRACE(request);
    RawHttpClient client(port_);
    client.Send(request);
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 401);
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// "Expect: 100-continue" is answered with the interim reply once the body is wanted.
TEST_F(ServerFixture, SendsContinueWhenTheBodyIsRead) {
  Start(EchoBody());
  RawHttpClient client(port_);
  client.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("ok");
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ok");
}

// Requests that cannot be parsed, and header blocks over 64 KiB, get the fixed plain answers.
TEST_F(ServerFixture, RefusesMalformedRequestsAndHugeHeaders) {
  Start(EchoBody());
  RawHttpClient malformed(port_);
  auto res = malformed.RoundTrip("BROKEN\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 400);
  EXPECT_EQ(res->body(), "400 Bad Request");
  EXPECT_EQ((*res)[beast_http::field::content_type], "text/plain; charset=utf-8");

  RawHttpClient huge(port_);
  res = huge.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') +
                       "\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 431);
  EXPECT_EQ(res->body(), "431 Request Header Fields Too Large");

  // A transfer coding other than chunked would leave the body to be taken for the next request.
  RawHttpClient smuggling(port_);
  res = smuggling.RoundTrip(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: y\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 400);
  EXPECT_EQ(res->body(), "400 Bad Request");
  EXPECT_TRUE(smuggling.ClosedByPeer());
}

// Chunk framing is bounded like a header block: an endless trailer fails the body read instead of
// growing memory or ending the process, and serving goes on.
TEST_F(ServerFixture, OversizedTrailerFailsTheBodyOnly) {
  Start(EchoBody());
  for (std::size_t field : {std::size_t{65534}, std::size_t{200 * 1024}}) {
    RawHttpClient client(port_);
    auto res = client.RoundTrip(
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nok\r\n0\r\nX-T: " +
        std::string(field, 'a') + "\r\n\r\n");
    ASSERT_TRUE(res) << field;
    EXPECT_EQ(res->result_int(), 400) << field;
    // Refused by the bound, or (a field just within it) by the parser, depending on how the
    // bytes arrive; never served.
    EXPECT_TRUE(res->body() == "http: chunk header or trailer too long" ||
                res->body() == "http: malformed chunked body: field value too large")
        << res->body();
  }
  RawHttpClient after(port_);
  auto res = after.RoundTrip(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\nX-T: small\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ok");
}

// A handler that reads the body and answers 413 when it is over the bound; on "/refuse" it answers
// 401 without reading it.
Handler RefuseOrRead() {
  return [](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.Path() == "/refuse") {
      res.result(beast_http::status::unauthorized);
      co_return;
    }
    auto body = co_await req.ReadBody();
    if (!body) res.result(beast_http::status::payload_too_large);
  };
}

// A client that sends its whole request before reading gets the refusal and then the end of the
// stream, not a reset, although the refusal left most of its upload unread.
TEST_F(ServerFixture, RefusalsReachClientsThatSendTheirWholeBodyFirst) {
  Start(RefuseOrRead(), ServerOptions{.maxBodyBytes = 1024});
  // Far more than the two sockets' buffers hold, so the sender blocks until the server reads.
  const std::string upload(8 << 20, 'a');
  const std::string length = std::to_string(upload.size());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"413 by declared length",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + upload, 413},
      {"413 on a chunked body",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n" + upload +
           "\r\n0\r\n\r\n",
       413},
      {"401 before the body",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + upload, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port_);
    client.Send(c.request);
    EXPECT_FALSE(client.SendError()) << client.SendError().message();
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// Framing that another server on the way could read differently gets the fixed malformed-request
// reply and ends the connection, so that what follows it is never served.
TEST_F(ServerFixture, RefusesAmbiguousFraming) {
  Start(EchoBody());
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"identity coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"unknown coding before chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedBody},
      {"chunked in two fields",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunkedBody},
      {"chunked under HTTP/1.0",
       "POST /a HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunkedBody},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n"},
      {"two Host fields", "GET /a HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n"},
      {"two Host fields under HTTP/1.0",
       "GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\nConnection: keep-alive\r\n\r\n"},
      {"Host with a space", "GET /a HTTP/1.1\r\nHost: x y\r\n\r\n"},
      {"Host with a path", "GET /a HTTP/1.1\r\nHost: x/y\r\n\r\n"},
      {"Host with user information", "GET /a HTTP/1.1\r\nHost: user@x\r\n\r\n"},
      {"Host with a port that is no number", "GET /a HTTP/1.1\r\nHost: x:8o\r\n\r\n"},
      {"Host with a stray percent sign", "GET /a HTTP/1.1\r\nHost: x%2\r\n\r\n"},
      {"Host with an unclosed bracket", "GET /a HTTP/1.1\r\nHost: [::1\r\n\r\n"},
      {"Host with a bracketed non-address", "GET /a HTTP/1.1\r\nHost: [x]\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port_);
    auto res = client.RoundTrip(c.request + next);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_EQ(res->body(), "400 Bad Request");
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// Host values of every valid shape are served, and HTTP/1.0 may leave Host out.
TEST_F(ServerFixture, ServesSoundFraming) {
  Start(EchoBody());
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::string host : {"example.com", "example.com:8080", "127.0.0.1:1", "[::1]", "[::1]:80",
                           "[v1.fe:x]", "caf%C3%A9.example", "x:", ""}) {
    SCOPED_TRACE(host);
    RawHttpClient client(port_);
    client.Send("POST /a HTTP/1.1\r\nHost: " + host +
                "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + next);
    auto first = client.Read();
    auto second = client.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body(), "ok");
    EXPECT_EQ(second->result_int(), 200);
  }
  RawHttpClient old(port_);
  auto res = old.RoundTrip("GET /a HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
}

// A client that hangs up while its request is served finishes the request's context; one that has
// merely sent its next request already does not.
TEST_F(ServerFixture, ClientHangUpCancelsTheRequestContext) {
  std::promise<std::string> hungUp;
  std::promise<std::string> pipelined;
  Start([&](Request& req, Response& res) -> asio::awaitable<void> {
    (void)co_await req.ReadBody();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The hung-up request waits for its cancellation; the other one only a moment.
    const int rounds = req.Path() == "/hang-up" ? 1000 : 30;
    for (int i = 0; i < rounds && !req.ctx.Err(); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::string seen = req.ctx.Err() ? req.ctx.Err()->Text() : "running";
    if (req.Path() == "/hang-up") hungUp.set_value(seen);
    if (req.Path() == "/stay") pipelined.set_value(seen);
    res.body() = "done";
  });
  {
    RawHttpClient client(port_);
    client.Send("POST /hang-up HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  }
  EXPECT_EQ(hungUp.get_future().get(), "context canceled");

  RawHttpClient client(port_);
  client.Send("GET /stay HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.Read();
  auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pipelined.get_future().get(), "running");
  EXPECT_EQ(second->body(), "done");
}

// A handler that waits (so that the hang-up watch is armed) leaves the watch's wait queued after
// its reply, with the wait for the next request queued behind it. Whatever the client does next is
// still seen: its next request is served and not taken for a hang-up, its hang-up during the next
// request cancels that request, and the closing of its sending side closes the connection.
TEST_F(ServerFixture, ClientIsWatchedAfterARequestWhoseWatchWasArmed) {
  std::promise<void> entered;
  std::promise<std::string> hungUp;
  Start([&](Request& req, Response& res) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const bool untilHangUp = req.Path() == "/until-hang-up";
    if (untilHangUp) entered.set_value();
    for (int i = 0; i < (untilHangUp ? 1000 : 3) && !req.ctx.Err(); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::string seen = req.ctx.Err() ? req.ctx.Err()->Text() : "running";
    if (untilHangUp) hungUp.set_value(seen);
    res.body() = seen;
  });
  const std::string waits = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    SCOPED_TRACE("next requests");
    RawHttpClient client(port_);
    for (int i = 0; i < 3; ++i) {
      auto res = client.RoundTrip(waits);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body(), "running");
      EXPECT_TRUE(res->keep_alive());
    }
  }
  {
    SCOPED_TRACE("hang-up during the next request");
    RawHttpClient client(port_);
    ASSERT_TRUE(client.RoundTrip(waits));
    client.Send("GET /until-hang-up HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();
  }
  EXPECT_EQ(hungUp.get_future().get(), "context canceled");
  {
    SCOPED_TRACE("sending side closed after the reply");
    RawHttpClient client(port_);
    ASSERT_TRUE(client.RoundTrip(waits));
    client.CloseSend();
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// A request that arrives while the one before it is served, after the hang-up watch was armed, is
// neither taken for a hang-up nor lost: it is served next on a kept-alive connection, and on one
// that closes after the current reply it is drained (a lingering close), so that the client that
// is still sending it gets that reply rather than a reset.
TEST_F(ServerFixture, NextRequestSentDuringAnExchangeIsServedNotTakenForAHangUp) {
  std::promise<void> entered;
  std::atomic<bool> nextSent{false};
  Start([&](Request& req, Response& res) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (req.Path() == "/first") {
      entered.set_value();
      // One more tick once the next request was sent: the reactor reports its bytes no later than
      // with that timer.
      bool more = true;
      while (more) {
        more = !nextSent;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    res.body() = req.ctx.Err() ? req.ctx.Err()->Text() : "running";
  });
  // Far more than the two sockets' buffers hold, so the sender blocks until the server reads.
  const std::string upload(8 << 20, 'a');
  struct Case {
    const char* name;
    const char* connection;
    std::string nextHeader;
    std::string nextRest;
    bool secondReplied;
  };
  const Case cases[] = {
      {"kept alive", "keep-alive", "GET /second HTTP/1.1\r\nHost: x\r\n", "\r\n", true},
      {"closed after the reply", "close",
       "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) +
           "\r\n\r\n",
       upload, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entered = {};
    nextSent = false;
    RawHttpClient client(port_);
    client.Send(std::string("GET /first HTTP/1.1\r\nHost: x\r\nConnection: ") + c.connection +
                "\r\n\r\n");
    entered.get_future().wait();
    client.Send(c.nextHeader);
    nextSent = true;
    client.Send(c.nextRest);
    EXPECT_FALSE(client.SendError()) << client.SendError().message();
    auto first = client.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), "running");
    if (c.secondReplied) {
      auto second = client.Read();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body(), "running");
    } else {
      EXPECT_FALSE(first->keep_alive());
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

// A handler that throws costs only its own connection.
TEST_F(ServerFixture, ThrowingHandlerClosesOnlyItsConnection) {
  Start([](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.Path() == "/boom") throw std::runtime_error("boom");
    res.body() = "fine";
    co_return;
  });
  RawHttpClient boom(port_);
  EXPECT_FALSE(boom.RoundTrip("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawHttpClient fine(port_);
  auto res = fine.RoundTrip("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fine");
}

// Shutdown closes idle keep-alive connections, lets a request in progress finish with its
// answer, refuses new connections, and then ends serving with the normal closed result.
TEST_F(ServerFixture, ShutdownWaitsForRequestsInProgress) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  Start([&](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.Path() == "/slow") {
      entered.set_value();
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!release) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    res.body() = "done";
  });
  RawHttpClient idle(port_);
  ASSERT_TRUE(idle.RoundTrip("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawHttpClient busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  auto shutdown =
      std::async(std::launch::async, [this] { return Shutdown(std::chrono::seconds(5)); });
  EXPECT_TRUE(idle.ClosedByPeer());
  release = true;
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(shutdown.get());
  Status served = served_.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
  EXPECT_THROW(RawHttpClient{port_}, boost::system::system_error);
}

// A connection that has sent only part of a request header has no request in progress: shutdown
// ends it with the idle ones instead of waiting for the rest of the header until its deadline.
TEST_F(ServerFixture, ShutdownEndsConnectionsWithAPartialHeader) {
  Start(EchoBody());
  RawHttpClient oneByte(port_);
  oneByte.Send("G");
  RawHttpClient keptAlive(port_);
  ASSERT_TRUE(keptAlive.RoundTrip("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  keptAlive.Send("GET /hea");
  EXPECT_TRUE(Shutdown(std::chrono::seconds(10)));
  EXPECT_TRUE(oneByte.ClosedByPeer());
  EXPECT_TRUE(keptAlive.ClosedByPeer());
}

// Shutdown closes at once every connection without a complete request header, whose client
// keeps it open and unread: an idle keep-alive one, one with part of a header, and one past the
// grace for a first request (none here) that has sent nothing. Each meets an end of stream, not a
// reset, and the shutdown is over well inside a deadline shorter than the bounded drain that
// ended them before.
TEST_F(ServerFixture, ShutdownClosesConnectionsWithoutARequestAtOnce) {
  Start(EchoBody(), ServerOptions{.firstRequestGrace = std::chrono::milliseconds(0)});
  RawHttpClient silent(port_);
  RawHttpClient idle(port_);
  ASSERT_TRUE(idle.RoundTrip("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawHttpClient partial(port_);
  ASSERT_TRUE(partial.RoundTrip("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  partial.Send("GET /hea");
  // Connections are accepted in order: once this one is served, `silent` has been accepted.
  RawHttpClient last(port_);
  ASSERT_TRUE(last.RoundTrip("GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));

  EXPECT_TRUE(Shutdown(std::chrono::milliseconds(1500)));
  EXPECT_TRUE(silent.EndedCleanly());
  EXPECT_TRUE(idle.EndedCleanly());
  EXPECT_TRUE(partial.EndedCleanly());
  EXPECT_TRUE(last.EndedCleanly());
}

// A connection accepted a moment before the shutdown whose client has not sent its request yet:
// a request that comes within the grace is served, closing after it; without one the connection
// ends with an end of stream once the grace is over.
TEST_F(ServerFixture, ShutdownServesTheFirstRequestOfAFreshConnectionWithinTheGrace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    const char* request;  // sent once the shutdown has begun; null: nothing
  };
  const Case cases[] = {
      {"request within the grace", std::chrono::seconds(20), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"the header's rest within the grace", std::chrono::seconds(20), "\r\nHost: x\r\n\r\n"},
      {"nothing", std::chrono::milliseconds(200), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(EchoBody(), ServerOptions{.firstRequestGrace = c.grace});
    RawHttpClient fresh(port_);
    if (c.request != nullptr && c.request[0] == '\r') fresh.Send("GET /x HTTP/1.1");
    // Accepted in order: once this one is served, `fresh` has been accepted too.
    RawHttpClient probe(port_);
    ASSERT_TRUE(probe.RoundTrip("GET /p HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto shutdown =
        std::async(std::launch::async, [this] { return Shutdown(std::chrono::seconds(30)); });
    // The idle probe is ended at once: the shutdown has begun.
    EXPECT_TRUE(probe.EndedCleanly());
    if (c.request != nullptr) {
      fresh.Send(c.request);
      auto res = fresh.Read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), 200);
      EXPECT_FALSE(res->keep_alive());
    }
    EXPECT_TRUE(fresh.EndedCleanly());
    EXPECT_TRUE(shutdown.get());
    Stop();
  }
}

// A request still running at the deadline makes the shutdown fail with the deadline error.
TEST_F(ServerFixture, ShutdownGivesUpAtTheDeadline) {
  std::promise<void> entered;
  Start([&](Request&, Response&) -> asio::awaitable<void> {
    entered.set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  });
  RawHttpClient busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  Status st = Shutdown(std::chrono::milliseconds(100));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

// A refused client that goes on sending after it has read the reply (a slow upload) is drained,
// not reset: every byte it sends after the reply goes through, and the connection ends with an end
// of stream once it stops. The server's socket buffers are empty when the reply leaves, so a
// server that closed at once, or stopped draining at once, would answer these bytes with a reset;
// they are more than the client's socket buffer holds, so the reset reaches its writes.
TEST_F(ServerFixture, RefusedClientStillSendingAfterTheReplyIsDrainedNotReset) {
  Start([](Request&, Response& res) -> asio::awaitable<void> {
    res.result(boost::beast::http::status::payload_too_large);
    res.body() = "REQUEST_TOO_LARGE";  // answered from the header, the body never read
    co_return;
  });
  const std::string upload(8 << 20, 'a');
  struct Case {
    const char* name;
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"body the handler leaves unread",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) +
           "\r\n\r\n",
       413},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'h'),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port_);
    client.Send(c.header);
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    client.Send(upload);
    EXPECT_FALSE(client.SendError()) << client.SendError().message();
    client.CloseSend();
    EXPECT_TRUE(client.EndedCleanly());
  }
}

// Holds an I/O thread for `pause` on each of its turns until `stop`: a connection served there
// then gets one operation's completion per pause. A load, not a wait for an event.
asio::awaitable<void> Throttle(std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
  auto executor = co_await asio::this_coro::executor;
  while (!stop) {
    std::this_thread::sleep_for(pause);
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// The drain after a refusal ends at its 2 s even for a client that keeps the socket full: each
// read of the drain then finds bytes and never waits, so no timer can end a waiting read, and
// only the drain's own check of the time stops it. The I/O threads are slowed to one read of at
// most 16 KiB per 2 ms, so that the 64 MiB bound would take some 8 s: a client sending as fast as
// the socket takes is cut off by a reset long before it has sent that much.
TEST_F(ServerFixture, DrainEndsAtItsTimeForAClientThatKeepsTheSocketFull) {
  Start([](Request&, Response& res) -> asio::awaitable<void> {
    res.result(boost::beast::http::status::payload_too_large);
    res.body() = "REQUEST_TOO_LARGE";  // answered from the header, the body never read
    co_return;
  });
  RawHttpClient client(port_);
  client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n");
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 413);

  std::atomic<bool> stop{false};
  for (auto* context : {&first_, &second_}) {
    asio::co_spawn(*context, Throttle(std::chrono::milliseconds(2), stop), asio::detached);
  }
  const std::string chunk(64 << 10, 'a');
  constexpr std::size_t kGiveUpAt = 80 << 20;  // well past the byte bound and the socket buffers
  std::size_t sent = 0;
  while (sent < kGiveUpAt && !client.SendError()) {
    client.Send(chunk);
    if (!client.SendError()) sent += chunk.size();
  }
  stop = true;
  EXPECT_TRUE(client.SendError()) << "the drain went on past " << (sent >> 20) << " MiB";
  EXPECT_LT(sent, std::size_t{48} << 20);
}

}  // namespace
}  // namespace verdane::http
