// A graceful shutdown: stop accepting, end the connections without a request, wait for the busy
// ones.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/connection.hpp"
#include "http/listener.hpp"

namespace verdane::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwaitedTuple = asio::as_tuple(asio::deferred);

}  // namespace

void Server::StopAccepting() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    listeners = listeners_;
  }
  // An accept loop sees the flag before it accepts again; the acceptor itself belongs to its
  // thread, so its pending accept is ended there.
  for (const auto& listener : listeners) {
    std::lock_guard lock(listener->mutex);
    if (listener->acceptor != nullptr) {
      asio::post(listener->acceptor->get_executor(), [acceptor = listener->acceptor] {
        error_code ignored;
        acceptor->close(ignored);
      });
    }
  }
}

asio::awaitable<Status> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  StopAccepting();
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    bool finished = true;
    for (const auto& listener : listeners) {
      std::lock_guard lock(listener->mutex);
      for (const auto& [key, conn] : listener->connections) Connection::CloseIfIdle(conn);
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
