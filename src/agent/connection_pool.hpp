#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/agent_connection.hpp"
#include "errors/error.hpp"
#include "http/context.hpp"

namespace verdane::agent {

// Keeps idle connections to the agent socket between requests.
//
// There is no limit on the number of connections and a request never waits for another: an
// empty store means a new dial, made by the request that found it empty. The mutex guards only
// the push and pop of the store, never a dial or any other I/O. Nothing runs in the background:
// a stale connection is retired when a take or a return meets it.
//
// Connections live on `executor` (the daemon's io_context); the pool must be destroyed before
// that io_context is.
class ConnectionPool {
 public:
  // How long after being made or handed out a connection may still be handed out.
  static constexpr Clock::duration kMaxIdle = std::chrono::seconds(10);

  ConnectionPool(boost::asio::any_io_executor executor, std::string socketPath,
                 NowFn now = &Clock::now);

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A valid connection, already prepared for the request by Touch. Fails with ErrPoolClosed,
  // with the context's own error when it has already finished, or with the dial failure.
  boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> GetConnection(http::Context ctx);

  // Gives a connection back after an exchange: kept only when it is reusable and the exchange
  // succeeded, closed otherwise.
  void handleUsedConnection(std::unique_ptr<AgentConnection> conn, bool reusable, bool succeeded);

  // Stores the connection while it is valid and the pool open; once the pool is closed the
  // connection is simply dropped, which releases its socket.
  void ReleaseConnection(std::unique_ptr<AgentConnection> conn);

  // Closes the connection; a failure to close is worth a debug line and nothing more.
  void CloseConnection(std::unique_ptr<AgentConnection> conn);

  // Dials a new connection; "failed to create new connection: ..." around the dial failure.
  boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> createNewConnection();

  // Marks the pool closed for good. Idle connections stay open until the pool is destroyed.
  Status Close();

 private:
  std::unique_ptr<AgentConnection> Take();
  void Put(std::unique_ptr<AgentConnection> conn);

  boost::asio::any_io_executor executor_;
  std::string socketPath_;
  NowFn now_;
  std::mutex storeMutex_;
  // Taken from the front (oldest first) so that connections left over from a burst are met,
  // and retired, instead of lying open under the fresher ones.
  std::deque<std::unique_ptr<AgentConnection>> idle_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<ConnectionPool> NewConnectionPool(boost::asio::any_io_executor executor,
                                                  std::string socketPath, NowFn now = &Clock::now);

}  // namespace verdane::agent
