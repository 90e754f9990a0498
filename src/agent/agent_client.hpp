#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_interface.hpp"
#include "agent/connection_pool.hpp"
#include "errors/error.hpp"
#include "http/context.hpp"
#include "json/value.hpp"

namespace verdane::agent {

// Runs one command on the agent per call, over a connection from the pool.
//
// Failed exchanges read "agent is unreachable: <cause>" and are recognised as
// ErrUnreachableAgent only; failures to get a connection come back as the pool gave them.
class AgentClient final : public AgentInterface {
 public:
  // An exchange is bounded by this much when the request context carries no deadline.
  static constexpr Clock::duration kDefaultTimeout = std::chrono::seconds(60);

  explicit AgentClient(std::shared_ptr<ConnectionPool> pool);

  boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params) override;

  // ExecuteCommand under its own name: applies the default deadline, then runs the exchange.
  boost::asio::awaitable<Result<std::optional<json::Object>>> SendRequest(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params);

  // Closes the pool; calls already holding a connection finish normally.
  Status Close();

 private:
  boost::asio::awaitable<Result<std::optional<json::Object>>> executeRequest(
      const http::Context& ctx, Clock::time_point deadline, const std::vector<std::string>& command,
      const std::optional<json::Object>& params);

  std::shared_ptr<ConnectionPool> pool_;
};

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool);

}  // namespace verdane::agent
