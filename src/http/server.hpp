#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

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
};

// HTTP/1.1 without TLS: one coroutine per connection, keep-alive, no time limits on reading or
// writing (an idle client costs a socket and a coroutine frame, never a thread), and a graceful
// shutdown that lets requests in progress finish.
class Server {
 public:
  // Connections are served on strands of `executor` (an io_context run by several threads).
  Server(boost::asio::any_io_executor executor, Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until Shutdown; then returns ErrServerClosed. Any other
  // error ends serving too and is returned.
  boost::asio::awaitable<Status> Serve(Acceptor acceptor);

  // Stops accepting, closes idle connections, and waits for the busy ones to finish their
  // request and close. Fails with ErrDeadlineExceeded when `deadline` comes first.
  boost::asio::awaitable<Status> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  class Connection;
  boost::asio::awaitable<void> RunConnection(std::shared_ptr<Connection> conn);
  void Forget(Connection* conn);

  boost::asio::any_io_executor executor_;
  Handler handler_;
  ServerOptions options_;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mutex_;  // guards acceptor_ and connections_
  std::shared_ptr<Acceptor> acceptor_;
  // Keyed by address, so that a closing connection removes itself in constant time.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
};

}  // namespace verdane::http
