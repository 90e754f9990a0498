// The whole road of a call through the running daemon: token, policy, agent line, reply body,
// and the refusals on the way, with a fake agent on a real UNIX socket.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "blackbox/daemon.hpp"
#include "blackbox/requests.hpp"
#include "json/reader.hpp"
#include "support/fake_agent.hpp"
#include "support/raw_http.hpp"
#include "support/vectors.hpp"

namespace verdane::testing {
namespace {

constexpr const char* kSecret = "blackbox-current-secret-0123456789";
constexpr const char* kApiKey = "blackbox-api-key-9f8e7d6c";

class RpcRoadTest : public ::testing::Test {
 protected:
  RpcRoadTest() : agent_(FakeAgent::Answer(R"({"result":"success"})")) {
    dir_.Write("current", std::string(kSecret) + "\n");
    Daemon::Env env = DaemonEnv(dir_.path(), agent_.SocketPath());
    env["VERDANE_PROXY_API_KEY"] = kApiKey;
    env["DEBUG"] = "true";
    daemon_.emplace(env);
    port_ = daemon_->WaitForPort();
  }

  // A token from the daemon's own endpoint, one per identity.
  std::string Token(const std::string& username, const std::string& sitePath) {
    auto key = username + '\n' + sitePath;
    if (auto it = tokens_.find(key); it != tokens_.end()) return it->second;
    std::string body =
        R"({"username":)" + Quoted(username) + R"(,"site_path":)" + Quoted(sitePath) + "}";
    RawHttpClient client(port_);
    auto res = client.RoundTrip(
        Post("/api/v1/token", std::string("X-API-Key: ") + kApiKey + "\r\n", body));
    EXPECT_TRUE(res && res->result_int() == 200) << (res ? res->body() : "no answer");
    if (!res) return "";
    auto parsed = json::ReadExactly(res->body());
    EXPECT_TRUE(parsed);
    if (!parsed) return "";
    std::string token = parsed->AsObject().at("data").AsObject().at("token").AsString();
    tokens_[key] = token;
    return token;
  }

  static std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }

  std::optional<RawHttpClient::Response> Rpc(const std::string& token, const std::string& body) {
    RawHttpClient client(port_);
    return client.RoundTrip(Post("/api/v1/rpc", "Authorization: Bearer " + token + "\r\n", body));
  }

  TempDir dir_;
  FakeAgent agent_;
  std::optional<Daemon> daemon_;
  unsigned short port_ = 0;
  std::map<std::string, std::string> tokens_;
};

// Each reference body reaches the agent as exactly the expected line, or is refused before it.
TEST_F(RpcRoadTest, ReferenceBodiesReachTheAgentExactly) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  for (const auto& vector : LoadVectors("rpc-bodies.jsonl")) {
    SCOPED_TRACE(vector.Text("name"));
    std::string token = Token(vector.Text("username"), vector.Text("site_path"));
    int before = agent_.State().TotalLines();
    auto res = Rpc(token, vector.Bytes("body_b64"));
    ASSERT_TRUE(res);
    const std::string outcome = vector.Text("outcome");
    if (outcome == "ok") {
      EXPECT_EQ(res->result_int(), 200);
      EXPECT_EQ(res->body(), "{\"result\":\"success\"}\n");
      auto state = agent_.State();
      ASSERT_EQ(state.TotalLines(), before + 1);
      std::string last;
      for (const auto& lines : state.lines) {
        if (!lines.empty()) last = lines.back();
      }
      // The lines of one connection arrive in order; the newest call is on some connection's end.
      bool found = false;
      for (const auto& lines : state.lines) {
        if (!lines.empty() && lines.back() + "\n" == vector.Bytes("agent_line_b64")) found = true;
      }
      EXPECT_TRUE(found) << "agent saw: " << last;
    } else {
      EXPECT_EQ(res->result_int(), 400);
      EXPECT_EQ(res->body(),
                outcome == "invalid_params" ? "INVALID_PARAMS\n" : "UNEXPECTED_CALL\n");
      EXPECT_EQ(agent_.State().TotalLines(), before);
    }
  }
}

// The caller gets the agent's reply rewritten by the writer, or the 500 envelope when the reply
// is not an object or null.
TEST_F(RpcRoadTest, AgentRepliesAreRewrittenOrRefused) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  std::string token = Token("webuser1", "/home/webuser1/public_html");
  for (const auto& vector : LoadVectors("agent-replies.jsonl")) {
    SCOPED_TRACE(vector.Text("name"));
    agent_.SetRule(FakeAgent::Raw(vector.Bytes("reply_b64")));
    auto res = Rpc(token, R"({"command":["config","show"]})");
    ASSERT_TRUE(res);
    if (vector.Text("outcome") == "ok") {
      EXPECT_EQ(res->result_int(), 200);
      EXPECT_EQ(res->body(), vector.Bytes("http_body_b64"));
      EXPECT_EQ((*res)[boost::beast::http::field::content_type], "application/json");
    } else {
      EXPECT_EQ(res->result_int(), 500);
      EXPECT_EQ(
          res->body(),
          R"({"status":"error","error":{"code":"AGENT_ERROR","message":"Failed to execute command"}})"
          "\n");
    }
  }
}

// Tokens the daemon must refuse, with the text the caller sees; the agent hears nothing.
TEST_F(RpcRoadTest, RefusedTokensNeverReachTheAgent) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string live = R"({"exp":)" + std::to_string(now + 3600) + R"(,"username":"u1"})";
  std::string expired = R"({"exp":)" + std::to_string(now - 10) + R"(,"username":"u1"})";
  struct Case {
    std::string authorization;
    std::string body;
  } cases[] = {
      {"Bearer " + SignToken(expired, kSecret), "token expired\n"},
      {"Bearer " + SignToken(live, "some-other-secret"),
       "invalid token: token signature is invalid: signature is invalid\n"},
      {"Basic dTpw", "invalid authorization format\n"},
      {"", "no authorization header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawHttpClient client(port_);
    std::string header =
        c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n";
    auto res = client.RoundTrip(Post("/api/v1/rpc", header, R"({"command":["config","show"]})"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 401);
    EXPECT_EQ(res->body(), c.body);
  }
  // A valid token with a command off the list, and a GET of the route, are refused as well.
  auto offList = Rpc(SignToken(live, kSecret), R"({"command":["rm","-rf"]})");
  ASSERT_TRUE(offList);
  EXPECT_EQ(offList->result_int(), 400);
  EXPECT_EQ(offList->body(), "UNEXPECTED_CALL\n");
  RawHttpClient client(port_);
  auto get = client.RoundTrip("GET /api/v1/rpc HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->result_int(), 405);

  EXPECT_EQ(agent_.State().TotalLines(), 0);
  // Even at debug level, neither the secret, the key nor a token reaches the log.
  std::string log = daemon_->Stdout();
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find(kApiKey), std::string::npos);
  EXPECT_EQ(log.find(SignToken(expired, kSecret)), std::string::npos);
}

// Two callers in flight at once each reach the agent with their own identity and get their own
// answer back: the agent holds both replies until both requests have arrived.
TEST_F(RpcRoadTest, ConcurrentCallersKeepTheirOwnIdentity) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  std::string alice = Token("alice", "/home/alice");
  std::string bob = Token("bob", "/home/bob");
  auto arrived = std::make_shared<std::atomic<int>>(0);
  agent_.SetRule([arrived](const std::string& line) {
    ++*arrived;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*arrived < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The request line is itself an object, so it makes a telling reply.
    return FakeReply{line + "\n"};
  });
  std::optional<RawHttpClient::Response> aliceAnswer, bobAnswer;
  std::thread first([&] { aliceAnswer = Rpc(alice, R"({"command":["proactive","list"]})"); });
  std::thread second([&] { bobAnswer = Rpc(bob, R"({"command":["proactive","list"]})"); });
  first.join();
  second.join();
  EXPECT_EQ(*arrived, 2);
  ASSERT_TRUE(aliceAnswer && bobAnswer);
  EXPECT_EQ(
      aliceAnswer->body(),
      R"({"command":["proactive","list"],"params":{"site_search":"/home/alice","user":"alice"}})"
      "\n");
  EXPECT_EQ(bobAnswer->body(),
            R"({"command":["proactive","list"],"params":{"site_search":"/home/bob","user":"bob"}})"
            "\n");
}

// Without an agent behind the socket the caller gets the 500 envelope and the log the cause.
TEST_F(RpcRoadTest, MissingAgentSocketIsAnAgentError) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  std::string token = Token("webuser1", "/home/webuser1/public_html");
  TempDir elsewhere;
  Daemon lonely(DaemonEnv(dir_.path(), elsewhere.File("missing.sock")));
  unsigned short port = lonely.WaitForPort();
  ASSERT_NE(port, 0) << lonely.Stdout() << lonely.Stderr();
  RawHttpClient client(port);
  auto res = client.RoundTrip(Post("/api/v1/rpc", "Authorization: Bearer " + token + "\r\n",
                                   R"({"command":["config","show"]})"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500);
  EXPECT_EQ(
      res->body(),
      R"({"status":"error","error":{"code":"AGENT_ERROR","message":"Failed to execute command"}})"
      "\n");
  EXPECT_TRUE(lonely.WaitForOutput("Failed to execute command: "));
  EXPECT_NE(lonely.Stdout().find("does not exist"), std::string::npos) << lonely.Stdout();
}

}  // namespace
}  // namespace verdane::testing
