// verdane-demo-agent SOCKET_PATH
//
// A stand-in for the agent, for trying the proxy end to end on a development machine: it
// listens on a UNIX socket and answers each request line with one reply line that echoes the
// command and parameters it received.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

namespace asio = boost::asio;
namespace json = verdane::json;
using asio::local::stream_protocol;

// Completions hand back their error as a tuple element instead of throwing, so a client hanging up
// is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A line longer than this ends the connection instead of growing without bound.
constexpr std::size_t kMaxLine = 1 << 20;

// Bad input becomes an error reply, so Serve can answer it and keep the connection open.
std::string ReplyLine(std::string_view requestLine) {
  json::Object reply;
  auto request = json::ReadExactly(requestLine);
  if (!request) {
    reply = {{"result", "error"}, {"message", "invalid JSON: " + request.error().Text()}};
  } else if (!request->IsObject()) {
    reply = {{"result", "error"}, {"message", "request is not a JSON object"}};
  } else {
    const json::Object& members = request->AsObject();
    // A member the request lacks is echoed as a default-constructed Value, so both keys are still
    // put in the reply.
    auto member = [&](const char* name) {
      auto it = members.find(name);
      return it == members.end() ? json::Value() : it->second;
    };
    reply = {{"result", "success"},
             {"data", json::Object{{"command", member("command")}, {"params", member("params")}}}};
  }
  auto text = json::Write(json::Value(std::move(reply)));
  return (text ? *text : std::string(R"({"result":"error","message":"cannot encode reply"})")) +
         "\n";
}

// The coroutine owns its socket, so returning closes the connection. Requests on one connection
// are handled strictly in turn.
asio::awaitable<void> Serve(stream_protocol::socket socket) {
  std::string pending;
  for (;;) {
    // A read may bring in more than one line. The surplus stays in pending, which is searched
    // first on the next pass.
    auto [readError, length] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(pending, kMaxLine), '\n', kTuple);
    if (readError) co_return;
    // The length includes the newline: with "{}\n{}\n" pending it is 3, and the erase leaves the
    // second "{}\n". The reply must be built before the erase, because the view points into
    // pending.
    std::string reply = ReplyLine(std::string_view(pending).substr(0, length));
    pending.erase(0, length);
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    if (writeError) co_return;
  }
}

asio::awaitable<void> Accept(stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // Closing the acceptor cancels the waiting accept with this code, so it ends the loop without
    // a message.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::fprintf(stderr, "accept failed: %s\n", ec.message().c_str());
      co_return;
    }
    // Each connection gets its own coroutine, so an idle client doesn't hold up the others.
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

// Removes a socket file left by an earlier run; anything else at the path is left alone.
void RemoveStaleSocket(const std::string& path) {
  // bind fails if the path already exists. lstat looks at the path itself, so a symlink to a
  // socket is not removed.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argc > 0 ? argv[0] : "verdane-demo-agent");
    return 2;
  }
  const std::string path = argv[1];
  asio::io_context io;
  stream_protocol::acceptor acceptor(io);
  try {
    RemoveStaleSocket(path);
    // A path too long for a UNIX socket address throws here, hence its place inside the try block.
    stream_protocol::endpoint endpoint(path);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", path.c_str(), e.code().message().c_str());
    return 1;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The open connections would keep run() going after the acceptor closes, so the handler also
  // stops the context. Its captured references stay valid because main's locals outlive run().
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });
  // This only queues the coroutine; accepting starts in run(). The socket is already listening, so
  // clients that connect earlier wait in the backlog.
  asio::co_spawn(io, Accept(acceptor), asio::detached);
  std::printf("verdane-demo-agent listening on %s\n", path.c_str());
  // Piped output is normally block-buffered, so without the flush a script waiting for this line
  // might not see it until exit.
  std::fflush(stdout);
  io.run();
  ::unlink(path.c_str());
  return 0;
}
