#pragma once

// Whole exchange steps composed from the connection's and the pool's public steps, for tests and
// fuzz targets that drive one step at a time: the daemon itself runs them inline in
// AgentClient, without a coroutine per step.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/agent_client.hpp"
#include "agent/agent_connection.hpp"
#include "agent/connection_pool.hpp"
#include "agent/request.hpp"
#include "errors/error.hpp"
#include "http/context.hpp"
#include "json/value.hpp"

namespace verdane::agent {

// A valid connection on the caller's io_context, prepared by Touch for an exchange under the
// context's deadline (or the default one): one lying idle, else a new one dialled.
inline boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> GetConnection(
    ConnectionPool& pool, http::Context ctx) {
  const Clock::time_point deadline = ExchangeDeadline(ctx);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto taken = pool.TakeIdleConnection(ctx, deadline, executor);
  if (!taken || *taken) co_return std::move(taken);
  co_return co_await pool.DialConnection(ctx, deadline, executor);
}

// Writes the request as one line.
inline boost::asio::awaitable<Status> WriteAsJsonWithEndline(AgentConnection& conn,
                                                             const Request& request) {
  if (auto sent = conn.SendCommand(request.Command, request.Params); !sent || !conn.LinePending()) {
    co_return sent;
  }
  co_return co_await conn.SendRest();
}

// Reads one reply line as it came, line feed included.
inline boost::asio::awaitable<Result<std::string_view>> ReadLine(AgentConnection& conn) {
  conn.StartLine();
  for (;;) {
    if (auto line = conn.LineArrived()) co_return *line;
    if (auto begun = conn.BeginRead(); !begun) co_return Fail(begun.error());
    auto [ec, received] = co_await conn.ReadMore();
    if (auto read = conn.EndRead(ec, received); !read) co_return Fail(read.error());
  }
}

// Reads one reply line: an object, or std::nullopt when the agent answered null.
inline boost::asio::awaitable<Result<std::optional<json::Object>>> ReadAsJsonWithEndline(
    AgentConnection& conn) {
  auto line = co_await ReadLine(conn);
  if (!line) co_return Fail(line.error());
  co_return DecodeReply(*line);
}

}  // namespace verdane::agent
