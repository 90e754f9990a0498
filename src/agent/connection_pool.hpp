#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/agent_connection.hpp"
#include "errors/error.hpp"
#include "http/context.hpp"
#include "metrics/metrics.hpp"
#include "runtime/per_thread.hpp"

namespace verdane::agent {

// Keeps idle connections to the agent socket between requests.
//
// There is no limit on the number of connections and a request never waits for another: a
// request dials only when no valid connection lies idle anywhere, and then uses what it dialled.
// Nothing runs in the background: a stale connection is retired when a take or a return meets
// it.
//
// The idle connections are kept in one store per thread, so that the threads serving requests
// never contend for one lock. A request takes from its own thread's store first; only when that
// is empty does it look into the other threads' stores, and a connection found there is moved,
// with any bytes already buffered from it, to the io_context the request runs on. Dials are made
// on that io_context too. The pool must be destroyed before any io_context its callers run on.
class ConnectionPool {
 public:
  // How long after being made or handed out a connection may still be handed out.
  static constexpr Clock::duration kMaxIdle = std::chrono::seconds(10);

  explicit ConnectionPool(std::string socketPath, NowFn now = &Clock::now);
  ~ConnectionPool();

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Taking a connection for one exchange, in two steps so that a request finding one idle needs
  // no coroutine of the pool's. TakeIdleConnection gives a valid connection on the io_context of
  // `executor` (the caller's), already prepared for the exchange by Touch with `deadline`, or
  // null when none lies idle anywhere; DialConnection then dials one there. One from the idle
  // store may have been ended by the agent meanwhile: its first write says so
  // (AgentConnection::EndedWhileIdle), and the caller then retires it and takes again.
  // TakeIdleConnection fails with ErrPoolClosed or with the context's own error when it has
  // already finished; DialConnection with the dial failure, "failed to create new connection:
  // ...".
  Result<std::unique_ptr<AgentConnection>> TakeIdleConnection(
      const http::Context& ctx, Clock::time_point deadline,
      const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> DialConnection(
      const http::Context& ctx, Clock::time_point deadline, boost::asio::any_io_executor executor);

  // Gives a connection back after an exchange: kept only when it is reusable and the exchange
  // succeeded, closed otherwise.
  void handleUsedConnection(std::unique_ptr<AgentConnection> conn, bool reusable, bool succeeded);

  // Stores the connection while it is valid and the pool open; once the pool is closed the
  // connection is simply dropped, which releases its socket.
  void ReleaseConnection(std::unique_ptr<AgentConnection> conn);

  // Closes the connection; a failure to close is worth a debug line and nothing more.
  void CloseConnection(std::unique_ptr<AgentConnection> conn);

  // Marks the pool closed for good. Idle connections stay open until the pool is destroyed.
  Status Close();

  // Counts open and idle connections into `metrics` from now on, and tells it whether each dial
  // found the socket taking connections (null: no counting). Set before any request uses the
  // pool.
  void CountInto(metrics::Metrics* metrics) { metrics_ = metrics; }

 private:
  class Store;

  // The oldest idle connection of the own store, else of any other, else null.
  std::unique_ptr<AgentConnection> Take(Store& own);
  // TakeIdleConnection short of the check whether the pool is closed.
  Result<std::unique_ptr<AgentConnection>> TakeValid(const http::Context& ctx,
                                                     Clock::time_point deadline,
                                                     const boost::asio::any_io_executor& executor);
  // Readies a valid connection for the request; false, and nothing done, for a stale one.
  static bool HandOut(AgentConnection& conn, const boost::asio::any_io_executor& executor,
                      Clock::time_point deadline);
  void RetireStale(std::unique_ptr<AgentConnection> conn);
  // Dials a new connection on `executor`'s io_context; "failed to create new connection: ..."
  // around the dial failure.
  boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> createNewConnection(
      boost::asio::any_io_executor executor);
  void CountConnections(std::int64_t open, std::int64_t idle);
  // Tells the metrics whether a dial found the socket taking connections.
  void NoteSocket(bool accepted);

  std::string socketPath_;
  NowFn now_;
  // The idle store of each thread that has used the pool, made on the thread's first use.
  runtime::PerThread<Store> stores_;
  std::atomic<bool> closed_{false};
  metrics::Metrics* metrics_ = nullptr;
};

std::shared_ptr<ConnectionPool> NewConnectionPool(std::string socketPath, NowFn now = &Clock::now);

}  // namespace verdane::agent
