#include "agent/connection_pool.hpp"

#include <utility>

#include "agent/errors.hpp"
#include "logger/logger.hpp"

namespace verdane::agent {

namespace asio = boost::asio;

ConnectionPool::ConnectionPool(asio::any_io_executor executor, std::string socketPath, NowFn now)
    : executor_(std::move(executor)), socketPath_(std::move(socketPath)), now_(std::move(now)) {}

asio::awaitable<Result<std::unique_ptr<AgentConnection>>> ConnectionPool::GetConnection(
    http::Context ctx) {
  // Read once: a Close that comes later does not stop a call already past this point.
  if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrPoolClosed);
  for (;;) {
    if (auto finished = ctx.Err()) co_return Fail(*finished);
    std::unique_ptr<AgentConnection> conn = Take();
    if (!conn) {
      // The dial is bounded by its own time-out, not by the request: a request cancelled during
      // the dial still gets the connection, and Touch bounds the exchange that follows.
      auto made = co_await createNewConnection();
      if (!made) co_return Fail(made.error());
      conn = std::move(*made);
    }
    // An agent may end a connection while it lies idle here (a restart does); handed out, it
    // would fail the call at its first write or read, so it is retired like a stale one.
    if (conn->IsValid() && !conn->EndedByAgent()) {
      conn->Touch(ctx);
      co_return conn;
    }
    (void)conn->Close();  // stale or ended: retired silently, and the take is repeated
  }
}

void ConnectionPool::handleUsedConnection(std::unique_ptr<AgentConnection> conn, bool reusable,
                                          bool succeeded) {
  if (!conn) return;
  if (reusable && succeeded) {
    ReleaseConnection(std::move(conn));
  } else {
    CloseConnection(std::move(conn));
  }
}

void ConnectionPool::ReleaseConnection(std::unique_ptr<AgentConnection> conn) {
  if (!conn) return;
  if (closed_.load(std::memory_order_acquire)) return;  // dropped: its socket goes with it
  // Handing out, not returning, starts the 10 seconds: a long exchange comes back stale.
  if (!conn->IsValid()) {
    CloseConnection(std::move(conn));
    return;
  }
  Put(std::move(conn));
}

void ConnectionPool::CloseConnection(std::unique_ptr<AgentConnection> conn) {
  if (!conn) return;
  if (auto closed = conn->Close(); !closed) {
    logger::S().Debugf("Error closing connection: {}", closed.error().Text());
  }
}

asio::awaitable<Result<std::unique_ptr<AgentConnection>>> ConnectionPool::createNewConnection() {
  auto conn = co_await newAgentConnection(executor_, socketPath_, kMaxIdle, now_);
  if (!conn) {
    co_return Fail(
        Error::Wrap(conn.error(), "failed to create new connection: " + conn.error().Text()));
  }
  co_return std::move(*conn);
}

Status ConnectionPool::Close() {
  bool wasClosed = false;
  closed_.compare_exchange_strong(wasClosed, true, std::memory_order_acq_rel);
  return Status{};
}

std::unique_ptr<AgentConnection> ConnectionPool::Take() {
  std::lock_guard lock(storeMutex_);
  if (idle_.empty()) return nullptr;
  std::unique_ptr<AgentConnection> conn = std::move(idle_.front());
  idle_.pop_front();
  return conn;
}

void ConnectionPool::Put(std::unique_ptr<AgentConnection> conn) {
  std::lock_guard lock(storeMutex_);
  idle_.push_back(std::move(conn));
}

std::shared_ptr<ConnectionPool> NewConnectionPool(asio::any_io_executor executor,
                                                  std::string socketPath, NowFn now) {
  return std::make_shared<ConnectionPool>(std::move(executor), std::move(socketPath),
                                          std::move(now));
}

}  // namespace verdane::agent
