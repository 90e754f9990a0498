#include "agent/agent_client.hpp"

#include <utility>

#include "agent/errors.hpp"

namespace verdane::agent {

namespace asio = boost::asio;
using Reply = Result<std::optional<json::Object>>;

AgentClient::AgentClient(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

asio::awaitable<Reply> AgentClient::ExecuteCommand(const http::Context& ctx,
                                                   const std::vector<std::string>& command,
                                                   const std::optional<json::Object>& params) {
  co_return co_await SendRequest(ctx, command, params);
}

asio::awaitable<Reply> AgentClient::SendRequest(const http::Context& ctx,
                                                const std::vector<std::string>& command,
                                                const std::optional<json::Object>& params) {
  // A caller's own deadline stands, shorter or longer. Without one the exchange gets the default;
  // the caller's cancellation still counts until a connection is in hand.
  const Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + kDefaultTimeout);
  co_return co_await executeRequest(ctx, deadline, command, params);
}

asio::awaitable<Reply> AgentClient::executeRequest(const http::Context& ctx,
                                                   Clock::time_point deadline,
                                                   const std::vector<std::string>& command,
                                                   const std::optional<json::Object>& params) {
  auto conn = co_await pool_->GetConnection(ctx, deadline);
  if (!conn) co_return Fail(conn.error());

  // From here on the request's cancellation no longer counts: only the deadline set by Touch
  // bounds the exchange. There is no retry; the next call takes another connection.
  Reply reply = Fail(ErrUnreachableAgent);
  if (auto written = co_await (*conn)->WriteCommand(command, params); !written) {
    reply = Fail(Error::WithDetail(ErrUnreachableAgent, written.error().Text()));
  } else if (auto read = co_await (*conn)->ReadAsJsonWithEndline(); !read) {
    reply = Fail(Error::WithDetail(ErrUnreachableAgent, read.error().Text()));
  } else {
    reply = std::move(*read);
  }
  // After a failure the connection's state is unknown, so it is closed, never reused.
  pool_->handleUsedConnection(std::move(*conn), /*reusable=*/true, reply.has_value());
  co_return reply;
}

Status AgentClient::Close() {
  return pool_->Close();
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool) {
  return std::make_shared<AgentClient>(std::move(pool));
}

}  // namespace verdane::agent
