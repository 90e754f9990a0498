#include "agent/agent_client.hpp"

#include <utility>

#include "agent/errors.hpp"
#include "json/written_form.hpp"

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

asio::awaitable<Result<std::string>> AgentClient::ExecuteCommandWritten(
    const http::Context& ctx, const std::vector<std::string>& command,
    const std::optional<json::Object>& params) {
  const Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + kDefaultTimeout);
  std::optional<json::Object> unused;
  std::string written;
  if (auto done = co_await exchange(ctx, deadline, command, params, unused, &written); !done) {
    co_return Fail(done.error());
  }
  co_return written;
}

asio::awaitable<Reply> AgentClient::executeRequest(const http::Context& ctx,
                                                   Clock::time_point deadline,
                                                   const std::vector<std::string>& command,
                                                   const std::optional<json::Object>& params) {
  std::optional<json::Object> decoded;
  if (auto done = co_await exchange(ctx, deadline, command, params, decoded, nullptr); !done) {
    co_return Fail(done.error());
  }
  co_return decoded;
}

asio::awaitable<Status> AgentClient::exchange(const http::Context& ctx, Clock::time_point deadline,
                                              const std::vector<std::string>& command,
                                              const std::optional<json::Object>& params,
                                              std::optional<json::Object>& decoded,
                                              std::string* written) {
  auto conn = co_await pool_->GetConnection(ctx, deadline);
  if (!conn) co_return Fail(conn.error());

  // From here on the request's cancellation no longer counts: only the deadline set by Touch
  // bounds the exchange. There is no retry; the next call takes another connection.
  Status outcome;
  if (auto sent = co_await (*conn)->WriteCommand(command, params); !sent) {
    outcome = Fail(Error::WithDetail(ErrUnreachableAgent, sent.error().Text()));
  } else if (auto line = co_await (*conn)->ReadLine(); !line) {
    outcome = Fail(Error::WithDetail(ErrUnreachableAgent, line.error().Text()));
  } else if (written != nullptr && json::IsWrittenForm(line->substr(0, line->size() - 1))) {
    written->assign(line->data(), line->size() - 1);  // without its line feed
  } else if (auto reply = DecodeReply(*line); !reply) {
    outcome = Fail(Error::WithDetail(ErrUnreachableAgent, reply.error().Text()));
  } else if (written != nullptr) {
    *written = WrittenReply(*reply);
  } else {
    decoded = std::move(*reply);
  }
  // After a failure the connection's state is unknown, so it is closed, never reused.
  pool_->handleUsedConnection(std::move(*conn), /*reusable=*/true, outcome.has_value());
  co_return outcome;
}

Status AgentClient::Close() {
  return pool_->Close();
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool) {
  return std::make_shared<AgentClient>(std::move(pool));
}

}  // namespace verdane::agent
