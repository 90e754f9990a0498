/*
 * Wraps another agent so that each call is timed and counted under one outcome, while its reply
 * goes back to the caller unchanged. Both methods work alike: take the start time, await the inner
 * call, sort the result through OutcomeOf and add it to the counters.
 */
#include "agent/metered_agent.hpp"

#include <chrono>

#include "agent/errors.hpp"

namespace verdane::agent {

namespace {

// The order of the checks decides the outcome, because Is also finds wrapped errors: one that
// wraps both ErrDeadlineExceeded and ErrUnreachableAgent counts as Cancelled.
metrics::AgentOutcome OutcomeOfFailure(const Error& err) {
  using metrics::AgentOutcome;
  if (Is(err, ErrPoolClosed)) return AgentOutcome::Closed;
  // The request's own end shows only while a connection is still being sought.
  if (Is(err, http::ErrCanceled) || Is(err, http::ErrDeadlineExceeded)) {
    return AgentOutcome::Cancelled;
  }
  if (Is(err, ErrUnreachableAgent)) return AgentOutcome::ExchangeFailed;
  // Whatever matched none of the kinds above lands here, so a new kind of failure counts as
  // ConnectFailed until it gets its own check.
  return AgentOutcome::ConnectFailed;
}

}  // namespace

metrics::AgentOutcome OutcomeOf(const Result<std::optional<json::Object>>& reply) {
  return reply ? metrics::AgentOutcome::Success : OutcomeOfFailure(reply.error());
}

metrics::AgentOutcome OutcomeOf(const Result<std::string>& reply) {
  return reply ? metrics::AgentOutcome::Success : OutcomeOfFailure(reply.error());
}

boost::asio::awaitable<Result<std::optional<json::Object>>> MeteredAgent::ExecuteCommand(
    const http::Context& ctx, const std::vector<std::string>& command,
    const std::optional<json::Object>& params) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = co_await agent_.ExecuteCommand(ctx, command, params);
  // Looked up after the wait: the counters are those of the thread the call ends on.
  metrics_.Local().CountAgentExchange(OutcomeOf(reply), std::chrono::steady_clock::now() - start);
  co_return reply;
}

boost::asio::awaitable<Result<std::string>> MeteredAgent::ExecuteCommandWritten(
    const http::Context& ctx, const std::vector<std::string>& command,
    const std::optional<json::Object>& params) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = co_await agent_.ExecuteCommandWritten(ctx, command, params);
  metrics_.Local().CountAgentExchange(OutcomeOf(reply), std::chrono::steady_clock::now() - start);
  co_return reply;
}

}  // namespace verdane::agent
