#include "agent/agent_client.hpp"

#include <chrono>
#include <utility>

#include "agent/errors.hpp"
#include "json/written_form.hpp"

namespace verdane::agent {

namespace asio = boost::asio;
using Reply = Result<std::optional<json::Object>>;

namespace {

// The outcome a call is counted under.
metrics::AgentOutcome OutcomeOf(const Status& outcome) {
  using metrics::AgentOutcome;
  if (outcome) return AgentOutcome::Success;
  const Error& err = outcome.error();
  if (Is(err, ErrPoolClosed)) return AgentOutcome::Closed;
  // The request's own end shows only while a connection is still being sought.
  if (Is(err, http::ErrCanceled) || Is(err, http::ErrDeadlineExceeded)) {
    return AgentOutcome::Cancelled;
  }
  if (Is(err, ErrUnreachableAgent)) return AgentOutcome::ExchangeFailed;
  return AgentOutcome::ConnectFailed;
}

}  // namespace

AgentClient::AgentClient(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

void AgentClient::CountInto(metrics::Metrics* metrics) {
  metrics_ = metrics;
  pool_->CountInto(metrics);
}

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
    const std::optional<json::Object>& params, std::string storage) {
  const Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + kDefaultTimeout);
  std::optional<json::Object> unused;
  std::string written = std::move(storage);
  written.clear();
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
  // Timed here, in a frame every call has anyway, rather than in a wrapper of its own.
  const auto start = metrics_ != nullptr ? std::chrono::steady_clock::now()
                                         : std::chrono::steady_clock::time_point{};
  auto conn = co_await pool_->GetConnection(ctx, deadline);
  Status sent;
  for (;;) {
    if (!conn) {
      Status failed = Fail(conn.error());
      if (metrics_ != nullptr) CountExchange(failed, start);
      co_return failed;
    }
    sent = co_await (*conn)->WriteCommand(command, params);
    // The agent never saw a line refused this way, so it goes over the next connection, taken
    // or dialled as if the refused one had never been in the store.
    if (sent || !(*conn)->EndedWhileIdle()) break;
    pool_->CloseConnection(std::move(*conn));
    conn = co_await pool_->GetConnection(ctx, deadline);
  }

  // From here on the request's cancellation no longer counts: only the deadline set by Touch
  // bounds the exchange. Once the agent may have the line there is no retry: the next call takes
  // another connection.
  Status outcome;
  if (!sent) {
    outcome = Fail(Error::WithDetail(ErrUnreachableAgent, sent.error().Text()));
  } else if (auto line = co_await (*conn)->ReadLine(); !line) {
    outcome = Fail(Error::WithDetail(ErrUnreachableAgent, line.error().Text()));
  } else if (written != nullptr && json::IsWrittenForm(line->substr(0, line->size() - 1))) {
    // Without its line feed, but with room for the one the response puts back.
    written->reserve(line->size());
    written->assign(line->data(), line->size() - 1);
  } else if (auto reply = DecodeReply(*line); !reply) {
    outcome = Fail(Error::WithDetail(ErrUnreachableAgent, reply.error().Text()));
  } else if (written != nullptr) {
    *written = WrittenReply(*reply);
  } else {
    decoded = std::move(*reply);
  }
  // After a failure the connection's state is unknown, so it is closed, never reused.
  pool_->handleUsedConnection(std::move(*conn), /*reusable=*/true, outcome.has_value());
  if (metrics_ != nullptr) CountExchange(outcome, start);
  co_return outcome;
}

void AgentClient::CountExchange(const Status& outcome,
                                std::chrono::steady_clock::time_point start) {
  // Looked up now, after the waits: the counters are those of the thread the call ends on.
  metrics_->Local().CountAgentExchange(OutcomeOf(outcome),
                                       std::chrono::steady_clock::now() - start);
}

Status AgentClient::Close() {
  return pool_->Close();
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool) {
  return std::make_shared<AgentClient>(std::move(pool));
}

}  // namespace verdane::agent
