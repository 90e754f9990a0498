#include "agent/connection_pool.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "agent/errors.hpp"
#include "logger/logger.hpp"

namespace verdane::agent {

namespace asio = boost::asio;

// One thread's idle connections, oldest first, so that connections left over from a burst are
// met, and retired, instead of lying open under the fresher ones. Its lock is taken by other
// threads only when their own store is empty, so in the common case nobody contends for it.
class alignas(64) ConnectionPool::Store {
 public:
  std::unique_ptr<AgentConnection> Pop() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return nullptr;
    std::unique_ptr<AgentConnection> conn = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return conn;
  }

  void Push(std::unique_ptr<AgentConnection> conn) {
    std::lock_guard lock(mutex_);
    if (count_ == ring_.size()) Grow();
    ring_[(head_ + count_) % ring_.size()] = std::move(conn);
    ++count_;
  }

 private:
  void Grow() {
    std::vector<std::unique_ptr<AgentConnection>> bigger(ring_.empty() ? 8 : ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i)
      bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<AgentConnection>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

ConnectionPool::ConnectionPool(std::string socketPath, NowFn now)
    : socketPath_(std::move(socketPath)), now_(std::move(now)) {}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<AgentConnection> ConnectionPool::Take(Store& own) {
  if (auto conn = own.Pop()) return conn;
  std::unique_ptr<AgentConnection> found;
  stores_.ForEach([&own, &found](Store& store) {
    if (!found && &store != &own) found = store.Pop();
  });
  return found;
}

Result<std::unique_ptr<AgentConnection>> ConnectionPool::TakeIdleConnection(
    const http::Context& ctx, Clock::time_point deadline, const asio::any_io_executor& executor) {
  // Read once: a Close that comes later does not stop a call already past this point.
  if (closed_.load(std::memory_order_acquire)) return Fail(ErrPoolClosed);
  return TakeValid(ctx, deadline, executor);
}

Result<std::unique_ptr<AgentConnection>> ConnectionPool::TakeValid(
    const http::Context& ctx, Clock::time_point deadline, const asio::any_io_executor& executor) {
  for (;;) {
    if (auto finished = ctx.Err()) return Fail(*finished);
    std::unique_ptr<AgentConnection> conn = Take(stores_.Local());
    if (!conn) return nullptr;
    CountConnections(/*open=*/0, /*idle=*/-1);
    if (HandOut(*conn, executor, deadline)) return conn;
    RetireStale(std::move(conn));
  }
}

asio::awaitable<Result<std::unique_ptr<AgentConnection>>> ConnectionPool::DialConnection(
    const http::Context& ctx, Clock::time_point deadline, asio::any_io_executor executor) {
  for (;;) {
    // The dial is bounded by its own time-out, not by the request: a request cancelled during
    // the dial still gets the connection, and Touch bounds the exchange that follows.
    auto made = co_await createNewConnection(executor);
    if (!made) co_return Fail(made.error());
    CountConnections(/*open=*/1, /*idle=*/0);
    if (HandOut(**made, executor, deadline)) co_return std::move(*made);
    // Stale already (a clock that leapt during the dial): the search starts over, as for a stale
    // idle one.
    RetireStale(std::move(*made));
    auto taken = TakeValid(ctx, deadline, executor);
    if (!taken || *taken) co_return std::move(taken);
  }
}

bool ConnectionPool::HandOut(AgentConnection& conn, const asio::any_io_executor& executor,
                             Clock::time_point deadline) {
  // One the agent ended while it lay idle here is not found out until its first write refuses
  // the line (see AgentConnection::EndedWhileIdle); the caller retires it then.
  if (!conn.IsValid()) return false;
  if (!conn.ServedBy(executor)) conn.MoveTo(executor);
  conn.Touch(deadline);
  return true;
}

void ConnectionPool::RetireStale(std::unique_ptr<AgentConnection> conn) {
  (void)conn->Close();  // silently: staleness is no failure
  CountConnections(/*open=*/-1, /*idle=*/0);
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
  if (closed_.load(std::memory_order_acquire)) {
    CountConnections(/*open=*/-1, /*idle=*/0);
    return;  // dropped: its socket goes with it
  }
  // Handing out, not returning, starts the 10 seconds: a long exchange comes back stale.
  if (!conn->IsValid()) {
    CloseConnection(std::move(conn));
    return;
  }
  conn->TrimLineBuffers();
  CountConnections(/*open=*/0, /*idle=*/1);
  stores_.Local().Push(std::move(conn));
}

void ConnectionPool::CloseConnection(std::unique_ptr<AgentConnection> conn) {
  if (!conn) return;
  CountConnections(/*open=*/-1, /*idle=*/0);
  if (auto closed = conn->Close(); !closed) {
    logger::S().Debugf("Error closing connection: {}", closed.error().Text());
  }
}

asio::awaitable<Result<std::unique_ptr<AgentConnection>>> ConnectionPool::createNewConnection(
    asio::any_io_executor executor) {
  auto conn = co_await newAgentConnection(std::move(executor), socketPath_, kMaxIdle, now_);
  NoteSocket(/*accepted=*/conn.has_value());
  if (!conn) {
    co_return Fail(
        Error::Wrap(conn.error(), "failed to create new connection: " + conn.error().Text()));
  }
  co_return std::move(*conn);
}

void ConnectionPool::CountConnections(std::int64_t open, std::int64_t idle) {
  if (metrics_ == nullptr) return;
  metrics::ThreadCounters& counters = metrics_->Local();
  if (open != 0) counters.agentConnectionsOpen.Add(open);
  if (idle != 0) counters.agentConnectionsIdle.Add(idle);
}

void ConnectionPool::NoteSocket(bool accepted) {
  if (metrics_ == nullptr) return;
  metrics_->Local().agentSocket.Set(accepted, std::chrono::steady_clock::now());
}

Status ConnectionPool::Close() {
  bool wasClosed = false;
  closed_.compare_exchange_strong(wasClosed, true, std::memory_order_acq_rel);
  return Status{};
}

std::shared_ptr<ConnectionPool> NewConnectionPool(std::string socketPath, NowFn now) {
  return std::make_shared<ConnectionPool>(std::move(socketPath), std::move(now));
}

}  // namespace verdane::agent
