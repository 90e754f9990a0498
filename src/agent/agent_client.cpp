#include "agent/agent_client.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/call_note.hpp"
#include "agent/errors.hpp"
#include "agent/request.hpp"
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

// The reply line, line feed included, in the form the caller asked for.
Status TakeReply(std::string_view line, std::optional<json::Object>& decoded) {
  auto reply = DecodeReply(line);
  if (!reply) return Fail(reply.error());
  decoded = std::move(*reply);
  return Status{};
}

Status TakeReply(std::string_view line, std::string& written) {
  const std::string_view text = line.substr(0, line.size() - 1);
  if (json::IsWrittenForm(text)) {
    // Without its line feed, but with room for the one the response puts back.
    written.reserve(line.size());
    written.assign(text);
    return Status{};
  }
  std::optional<json::Object> decoded;
  if (auto taken = TakeReply(line, decoded); !taken) return taken;
  written = AgentInterface::WrittenReply(decoded);
  return Status{};
}

}  // namespace

Clock::time_point ExchangeDeadline(const http::Context& ctx) {
  return ctx.Deadline().value_or(Clock::now() + kDefaultExchangeTimeout);
}

AgentClient::AgentClient(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

void AgentClient::CountInto(metrics::Metrics* metrics) {
  metrics_ = metrics;
  pool_->CountInto(metrics);
}

asio::awaitable<Reply> AgentClient::ExecuteCommand(const http::Context& ctx,
                                                   const std::vector<std::string>& command,
                                                   const std::optional<json::Object>& params) {
  return exchange(ctx, ExchangeDeadline(ctx), command, params, std::optional<json::Object>{});
}

asio::awaitable<Result<std::string>> AgentClient::ExecuteCommandWritten(
    const http::Context& ctx, const std::vector<std::string>& command,
    const std::optional<json::Object>& params, std::string storage) {
  storage.clear();
  return exchange(ctx, ExchangeDeadline(ctx), command, params, std::move(storage));
}

template <typename Reply>
asio::awaitable<Result<Reply>> AgentClient::exchange(const http::Context& ctx,
                                                     Clock::time_point deadline,
                                                     const std::vector<std::string>& command,
                                                     const std::optional<json::Object>& params,
                                                     Reply reply) {
  // Timed here, in a frame every call has anyway, rather than in a wrapper of its own.
  const bool timed = metrics_ != nullptr || noteCalls_;
  const auto start =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // Taking a connection and sending the line are done here without waiting when they can be, as
  // they nearly always can: the coroutines that dial or wait for room in the socket, each a frame
  // to make and resume, run only when needed.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<std::unique_ptr<AgentConnection>> conn;
  Status sent;
  for (;;) {
    conn = pool_->TakeIdleConnection(ctx, deadline, executor);
    if (conn && !*conn) conn = co_await pool_->DialConnection(ctx, deadline, executor);
    if (!conn) {
      if (timed) Ended(ctx, Fail(conn.error()), start);
      co_return Fail(std::move(conn.error()));
    }
    sent = (*conn)->SendCommand(command, params);
    if (sent && (*conn)->LinePending()) sent = co_await (*conn)->SendRest();
    // The agent never saw a line refused this way, so it goes over the next connection, taken
    // or dialled as if the refused one had never been in the store.
    if (sent || !(*conn)->EndedWhileIdle()) break;
    pool_->CloseConnection(std::move(*conn));
  }

  // From here on the request's cancellation no longer counts: only the deadline set by Touch
  // bounds the exchange. Once the agent may have the line there is no retry: the next call takes
  // another connection.
  Status outcome = std::move(sent);
  std::optional<std::string_view> line;
  if (outcome) {
    // The reply is read here rather than in a coroutine of the connection's, which would be one
    // more frame to make and resume for every exchange.
    AgentConnection& agent = **conn;
    agent.StartLine();
    while (outcome && !(line = agent.LineArrived())) {
      outcome = agent.BeginRead();
      if (!outcome) break;
      auto [ec, received] = co_await agent.ReadMore();
      outcome = agent.EndRead(ec, received);
    }
  }
  if (outcome) outcome = TakeReply(*line, reply);
  if (!outcome) outcome = Fail(Error::WithDetail(ErrUnreachableAgent, outcome.error().Text()));
  // After a failure the connection's state is unknown, so it is closed, never reused.
  pool_->handleUsedConnection(std::move(*conn), /*reusable=*/true, outcome.has_value());
  if (timed) Ended(ctx, outcome, start);
  if (!outcome) co_return Fail(outcome.error());
  co_return std::move(reply);
}

void AgentClient::CountExchange(const Status& outcome,
                                std::chrono::steady_clock::time_point start) {
  // Looked up now, after the waits: the counters are those of the thread the call ends on.
  metrics::ThreadCounters& counters = metrics_->Local();
  const auto now = std::chrono::steady_clock::now();
  counters.CountAgentExchange(OutcomeOf(outcome), now - start);
  // A reply shows the agent there. A failure says nothing of its socket unless it was the dial's,
  // which the pool has told already; the probe finds out the rest.
  if (outcome) counters.agentSocket.Set(/*yes=*/true, now);
}

void AgentClient::Ended(const http::Context& ctx, const Status& outcome,
                        std::chrono::steady_clock::time_point start) {
  if (metrics_ != nullptr) CountExchange(outcome, start);
  if (!noteCalls_) return;
  if (const CallNote* note = ctx.Value<CallNoteKey>()) {
    note->made = true;
    note->outcome = OutcomeOf(outcome);
    note->took = std::chrono::steady_clock::now() - start;
  }
}

Status AgentClient::Close() {
  return pool_->Close();
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool) {
  return std::make_shared<AgentClient>(std::move(pool));
}

}  // namespace verdane::agent
