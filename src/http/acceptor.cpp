// Accepting connections: Server::Serve hands each accepted connection to the next I/O thread.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/connection.hpp"
#include "http/listener.hpp"

namespace verdane::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwaitedTuple = asio::as_tuple(asio::deferred);

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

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
    // Once a shutdown has begun, a connection left in the listening socket's queue is the next
    // daemon's to serve (behind a socket the service manager holds): none is taken any more, not
    // even one the next accept would find ready.
    if (shuttingDown_) {
      result = Fail(ErrServerClosed);
      break;
    }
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
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(listener->mutex);
      listener->connections.emplace(conn.get(), conn);
    }
    asio::co_spawn(executor, Connection::Run(std::move(conn), listener), asio::detached);
  }
  std::lock_guard lock(listener->mutex);
  listener->acceptor = nullptr;
  co_return result;
}

}  // namespace verdane::http
