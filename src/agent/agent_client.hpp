#pragma once

#include <chrono>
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
#include "metrics/metrics.hpp"

namespace verdane::agent {

// An exchange is bounded by the request context's deadline, shorter or longer, or by this much
// from the start of the call when the context carries none.
inline constexpr Clock::duration kDefaultExchangeTimeout = std::chrono::seconds(60);

// The deadline of an exchange made for `ctx`. Its cancellation still counts until a connection is
// in hand.
Clock::time_point ExchangeDeadline(const http::Context& ctx);

// Runs one command on the agent per call, over a connection from the pool.
//
// Failed exchanges read "agent is unreachable: <cause>" and are recognised as
// ErrUnreachableAgent only; failures to get a connection come back as the pool gave them.
class AgentClient final : public AgentInterface {
 public:
  explicit AgentClient(std::shared_ptr<ConnectionPool> pool);

  // These hand back the exchange's own awaitable rather than awaiting it in a coroutine of their
  // own: the arguments are borrowed until it completes, as AgentInterface says.
  boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params) override;

  // Passes the agent's line on as it is when it already stands in the written form, which spares
  // reading it into a value and writing it again; any other line is read and written.
  boost::asio::awaitable<Result<std::string>> ExecuteCommandWritten(
      const http::Context& ctx, const std::vector<std::string>& command,
      const std::optional<json::Object>& params, std::string storage) override;

  // Closes the pool; calls already holding a connection finish normally.
  Status Close();

  // Times each call and counts it by outcome into `metrics` from now on (null: no counting), and
  // the pool's connections with it. Set before any call.
  void CountInto(metrics::Metrics* metrics);

  // Times each call and fills the CallNote its context carries, if any, from now on. Set before
  // any call.
  void NoteCalls() { noteCalls_ = true; }

 private:
  // One exchange on one pooled connection, whose reply comes back decoded (Reply
  // std::optional<json::Object>) or written (Reply std::string: `reply` is then the empty storage
  // it is written into). A reply that cannot be decoded fails the exchange.
  template <typename Reply>
  boost::asio::awaitable<Result<Reply>> exchange(const http::Context& ctx,
                                                 Clock::time_point deadline,
                                                 const std::vector<std::string>& command,
                                                 const std::optional<json::Object>& params,
                                                 Reply reply);
  void CountExchange(const Status& outcome, std::chrono::steady_clock::time_point start);
  // Counts the call and notes it in `ctx`'s CallNote, as asked.
  void Ended(const http::Context& ctx, const Status& outcome,
             std::chrono::steady_clock::time_point start);

  std::shared_ptr<ConnectionPool> pool_;
  metrics::Metrics* metrics_ = nullptr;
  bool noteCalls_ = false;
};

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool);

}  // namespace verdane::agent
