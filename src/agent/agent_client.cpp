#include "agent/agent_client.hpp"

#include <utility>

#include "agent/errors.hpp"

namespace verdane::agent {

namespace asio = boost::asio;
using Reply = Result<std::optional<json::Object>>;

AgentClient::AgentClient(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

asio::awaitable<Reply> AgentClient::ExecuteCommand(http::Context ctx,
                                                   std::vector<std::string> command,
                                                   std::optional<json::Object> params) {
  co_return co_await SendRequest(std::move(ctx), std::move(command), std::move(params));
}

asio::awaitable<Reply> AgentClient::SendRequest(http::Context ctx, std::vector<std::string> command,
                                                std::optional<json::Object> params) {
  // A caller's own deadline stands, shorter or longer; a derived context still ends when the
  // caller's is cancelled.
  if (!ctx.Deadline()) ctx = ctx.WithDeadline(Clock::now() + kDefaultTimeout);
  co_return co_await executeRequest(std::move(ctx), std::move(command), std::move(params));
}

asio::awaitable<Reply> AgentClient::executeRequest(http::Context ctx,
                                                   std::vector<std::string> command,
                                                   std::optional<json::Object> params) {
  const Request request{std::move(command), std::move(params)};
  auto conn = co_await pool_->GetConnection(ctx);
  if (!conn) co_return Fail(conn.error());

  // From here on the request's cancellation no longer counts: only the deadline set by Touch
  // bounds the exchange. There is no retry; the next call takes another connection.
  Reply reply = Fail(ErrUnreachableAgent);
  if (auto written = co_await (*conn)->WriteAsJsonWithEndline(request); !written) {
    reply = Fail(Error::WithDetail(ErrUnreachableAgent, written.error().Text()));
  } else if (auto read = co_await (*conn)->ReadAsJsonWithEndline(); !read) {
    reply = Fail(Error::WithDetail(ErrUnreachableAgent, read.error().Text()));
  } else {
    reply = std::move(*read);
  }
  // After a failure the connection's state is unknown, so it is closed, never reused.
  pool_->handleUsedConnection(std::move(*conn), true, reply.has_value());
  co_return reply;
}

Status AgentClient::Close() {
  return pool_->Close();
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool) {
  return std::make_shared<AgentClient>(std::move(pool));
}

}  // namespace verdane::agent
