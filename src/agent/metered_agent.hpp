#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_interface.hpp"
#include "metrics/metrics.hpp"

namespace verdane::agent {

// Times each call of another AgentInterface and counts it by outcome. Put in front of the agent
// client only when metrics are on, so that without them the call path is what it always was.
class MeteredAgent final : public AgentInterface {
 public:
  MeteredAgent(AgentInterface& agent, metrics::Metrics& metrics)
      : agent_(agent), metrics_(metrics) {}

  boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params) override;

  boost::asio::awaitable<Result<std::string>> ExecuteCommandWritten(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params) override;

 private:
  AgentInterface& agent_;
  metrics::Metrics& metrics_;
};

// The outcome a call's result is counted under.
metrics::AgentOutcome OutcomeOf(const Result<std::optional<json::Object>>& reply);
metrics::AgentOutcome OutcomeOf(const Result<std::string>& reply);

}  // namespace verdane::agent
