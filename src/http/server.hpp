#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "errors/error.hpp"
#include "http/handler.hpp"

namespace verdane::http {

// What Serve returns once Shutdown has stopped it: the normal end of serving.
extern const Error ErrServerClosed;  // "http: Server closed"

using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

struct ServerOptions {
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxHeaderBytes = 64 * 1024;
  // How long after its accept a connection that has not yet sent its first request still gets it
  // served once a shutdown has begun: its client connected before it could know, and usually
  // sends at once.
  std::chrono::milliseconds firstRequestGrace{50};
};

// The client's end of a connection.
struct ClientEndpoint {
  std::string address;     // an IP address as text; "unix" for a local socket
  std::uint16_t port = 0;  // 0 for a local socket
};

// Where an observer finds the client of a request's connection: looked up (one getpeername) on
// the connection's first ask and kept with it, so an observer that never asks costs nothing.
class ClientSource {
 public:
  using Lookup = const ClientEndpoint& (*)(void* connection);
  ClientSource(Lookup lookup, void* connection) : lookup_(lookup), connection_(connection) {}
  const ClientEndpoint& Get() const { return lookup_(connection_); }

 private:
  Lookup lookup_;
  void* connection_;
};

// Told of each request the handler is given, on the connection's thread: for counting and the
// access log, so it must not block.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // The request's header is complete and the handler is about to run. The observer may attach
  // values of its own to the request's context.
  virtual void Started(Request& req, const ClientSource& client) = 0;
  // The handler is done; `res` is the reply about to be sent, null when the handler failed and
  // the connection is closed without one.
  virtual void Finished(const Request& req, const Response* res) = 0;
};

// HTTP/1.1 without TLS: one coroutine per connection, keep-alive, no time limits on reading or
// writing (an idle client costs a socket and a coroutine frame, never a thread), and a graceful
// shutdown that lets requests in progress finish.
//
// Shared nothing between I/O threads: each thread runs its own io_context (concurrency hint 1),
// and a connection is served from its first byte to its close on one of them, without strands.
// Serve may run once per thread, each with its own acceptor (descriptors of one listening
// socket), or once with a list of executors to hand the accepted connections to in turn.
class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Tells `observer` of every request from now on (null: nobody). Set before serving starts.
  void Observe(RequestObserver* observer) { observer_ = observer; }

  // Accepts and serves connections until Shutdown; then returns ErrServerClosed. Any other
  // error ends serving too and is returned. Each connection is served on the next executor of
  // `executors` in turn (each an io_context run by one thread), or on the acceptor's own when
  // there are none.
  boost::asio::awaitable<Status> Serve(Acceptor acceptor,
                                       std::vector<boost::asio::any_io_executor> executors = {});

  // Stops every acceptor, so that connections not yet accepted stay in the listening socket's
  // queue, and turns every connection towards its end: from now on none is kept alive, and none
  // waits for a request (firstRequestGrace aside). Returns at once; called from any thread, and
  // again by Shutdown.
  void StopAccepting();

  // Stops accepting, closes the connections without a complete request header (a whole request
  // that has already arrived is served first, closing after its reply), and waits for the busy
  // ones to finish their request and close. Fails with ErrDeadlineExceeded when `deadline` comes
  // first.
  boost::asio::awaitable<Status> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  // Each connection's state and its serving (connection.hpp, exchange.cpp); the connections of
  // one Serve call (listener.hpp).
  class Connection;
  struct Listener;

  Handler handler_;
  ServerOptions options_;
  RequestObserver* observer_ = nullptr;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mutex_;  // guards listeners_
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace verdane::http
