#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "http/context.hpp"
#include "json/value.hpp"

namespace verdane::agent {

// What the HTTP API needs of the agent: run one command and hand back the reply object
// (std::nullopt when the agent answered null). The arguments are borrowed, not copied: they must
// stay alive until the returned awaitable completes, as they do when it is awaited at once.
class AgentInterface {
 public:
  virtual ~AgentInterface() = default;
  virtual boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params) = 0;
};

}  // namespace verdane::agent
