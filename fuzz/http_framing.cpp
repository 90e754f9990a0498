// HTTP request framing: any bytes sent by a client to the server the daemon runs (headers,
// chunked bodies, trailers, pipelined requests), over a socket of this process. The client
// sends everything, half-closes, and reads until the server closes; the server must neither
// crash nor hang, and must close once the client has gone.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "check.hpp"
#include "http/server.hpp"

using namespace verdane;
namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Socket = asio::local::stream_protocol::socket;

// Reads the body like the daemon's handlers do and answers with its length.
asio::awaitable<void> Answer(http::Request& req, http::Response& res) {
  auto body = co_await req.ReadBody();
  res.body() = body ? std::to_string(body->size()) : body.error().Text();
}

struct Harness {
  asio::io_context io;
  // An abstract socket address: nothing on the file system, unique to this process.
  asio::local::stream_protocol::endpoint endpoint{std::string("\0fuzz-http-", 11) +
                                                  std::to_string(::getpid())};
  http::Server server{Answer, {.maxBodyBytes = 4096, .maxHeaderBytes = 2048}};

  Harness() {
    http::Acceptor acceptor(io, asio::generic::stream_protocol::endpoint(endpoint));
    acceptor.listen();
    asio::co_spawn(io, server.Serve(std::move(acceptor)), asio::detached);
  }
};

// The client's two halves; the exchange is over when both have finished.
asio::awaitable<void> Send(Socket& socket, std::string_view bytes, int& finished) {
  // The server may close before taking everything; what it answered is still read.
  co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  ++finished;
}

asio::awaitable<void> Receive(Socket& socket, int& finished) {
  char reply[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(reply), kTuple);
    if (ec) break;
  }
  ++finished;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;  // lives for the whole run, as the daemon's server does
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Socket socket(harness->io);
  socket.connect(harness->endpoint);
  int finished = 0;
  asio::co_spawn(harness->io, Send(socket, bytes, finished), asio::detached);
  asio::co_spawn(harness->io, Receive(socket, finished), asio::detached);
  while (finished < 2) harness->io.run_one();
  return 0;
}
