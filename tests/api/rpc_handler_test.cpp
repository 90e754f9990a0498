#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/schema/context.hpp"
#include "api/server.hpp"
#include "auth/authenticator.hpp"
#include "logger/logger.hpp"
#include "support/handler_harness.hpp"

namespace verdane::api {
namespace {

// An agent that answers from a script and remembers what it was asked.
class ScriptedAgent final : public agent::AgentInterface {
 public:
  explicit ScriptedAgent(Result<std::optional<json::Object>> answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      const http::Context&, const std::vector<std::string>& command,
      const std::optional<json::Object>& params) override {
    calls.push_back({command, params});
    co_return answer_;
  }

  std::vector<schema::RPCRequest> calls;

 private:
  Result<std::optional<json::Object>> answer_;
};

// Keeps every record the handler logs, in place of the process-wide outputs.
class RecordingCore final : public logger::Core {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& entry) override {
    std::lock_guard lock(mutex_);
    records.push_back({entry.level, entry.message});
  }
  Status Sync() override { return {}; }

  struct Record {
    logger::Level level;
    std::string message;
  };
  std::vector<Record> records;

 private:
  std::mutex mutex_;
};

class RPCHandlerTest : public ::testing::Test {
 protected:
  RPCHandlerTest() : log_(std::make_shared<RecordingCore>()) {
    logger::ReplaceS(std::make_shared<logger::Logger>(log_));
  }

  void Call(ScriptedAgent& agent, std::optional<schema::RPCRequest> shaped) {
    Server server(agent, *authenticator_);
    if (shaped) exchange_.request.ctx = schema::setRPCRequest({}, *shaped);
    exchange_.Run(
        [&server](http::Request& req, http::Response& res) { return server.RPCHandler(req, res); });
  }

  std::shared_ptr<RecordingCore> log_;
  std::shared_ptr<auth::Authenticator> authenticator_ = auth::NewAuthenticator(nullptr, "");
  testing::Exchange exchange_{""};
};

// Without the policy filter in front there is no shaped request, and the agent is not asked.
TEST_F(RPCHandlerTest, RefusesARequestThatSkippedThePolicy) {
  ScriptedAgent agent(std::optional<json::Object>(json::Object{}));
  Call(agent, std::nullopt);
  EXPECT_TRUE(agent.calls.empty());
  EXPECT_EQ(exchange_.response.result_int(), 400);
  EXPECT_EQ(
      exchange_.response.body(),
      R"({"status":"error","error":{"code":"INVALID_PARAMS","message":"Invalid request format"}})"
      "\n");
}

// The agent gets the words as received and the shaped parameters; its reply is the body.
TEST_F(RPCHandlerTest, PassesTheShapedRequestAndAnswersWithTheReply) {
  ScriptedAgent agent(std::optional<json::Object>(
      json::Object{{"status", json::Value("ok")}, {"data", json::Value(1.0)}}));
  Call(agent, schema::RPCRequest{{"malware read"}, json::Object{{"user", json::Value("u1")}}});
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].Command, std::vector<std::string>{"malware read"});
  EXPECT_EQ(agent.calls[0].Params, (json::Object{{"user", json::Value("u1")}}));
  EXPECT_EQ(exchange_.response.result_int(), 200);
  EXPECT_EQ(exchange_.response.body(), "{\"data\":1,\"status\":\"ok\"}\n");
}

// Any failure is the same 500 envelope for the caller; only the log line carries the cause.
TEST_F(RPCHandlerTest, AgentFailureIsLoggedOnceAndAnsweredWithTheEnvelope) {
  ScriptedAgent agent(Fail(Error::New("agent is unreachable: broken pipe")));
  Call(agent, schema::RPCRequest{{"config", "show"}, std::nullopt});
  EXPECT_EQ(exchange_.response.result_int(), 500);
  EXPECT_EQ(
      exchange_.response.body(),
      R"({"status":"error","error":{"code":"AGENT_ERROR","message":"Failed to execute command"}})"
      "\n");
  ASSERT_EQ(log_->records.size(), 1u);
  EXPECT_EQ(log_->records[0].level, logger::Level::Error);
  EXPECT_EQ(log_->records[0].message,
            "Failed to execute command: agent is unreachable: broken pipe");
}

}  // namespace
}  // namespace verdane::api
