#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "http/context.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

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

  // The same reply as compact JSON text (members in ascending byte order, "null" for null),
  // ready to be sent on. By default ExecuteCommand's object written out; an implementation may
  // pass on the agent's own line where it already stands in that form, and write it into
  // `storage`, whose capacity (the reply body the thread keeps) then spares an allocation.
  virtual boost::asio::awaitable<Result<std::string>> ExecuteCommandWritten(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params, std::string /*storage*/) {
    auto reply = co_await ExecuteCommand(ctx, command, params);
    if (!reply) co_return Fail(reply.error());
    co_return WrittenReply(*reply);
  }

  // The text ExecuteCommandWritten gives for a decoded reply. A decoded reply holds nothing JSON
  // cannot carry; should writing fail all the same, the text is empty.
  static std::string WrittenReply(const std::optional<json::Object>& reply) {
    if (!reply) return "null";
    std::string text;
    if (!json::AppendObject(text, *reply)) text.clear();
    return text;
  }
};

}  // namespace verdane::agent
