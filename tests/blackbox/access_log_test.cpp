// The access log as an operator reads it: one JSON line per request with the fields of its route,
// nothing secret in the file, and whole lines only when several threads write under load.

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/daemon.hpp"
#include "blackbox/requests.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_agent.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

constexpr const char* kSecret = "access-log-current-secret-0123456789";
constexpr const char* kApiKey = "access-log-api-key-93b1c7";
constexpr const char* kParamValue = "param-value-7f3e9a";

std::string Get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A daemon with the access log in a directory it has to make, two I/O threads, and an agent
// that answers every call.
class AccessLogTest : public ::testing::Test {
 protected:
  AccessLogTest() : agent_(FakeAgent::Answer(R"({"result":"success"})")) {
    dir_.Write("current", std::string(kSecret) + "\n");
    Daemon::Env env = DaemonEnv(dir_.path(), agent_.SocketPath());
    env["VERDANE_PROXY_API_KEY"] = kApiKey;
    env["VERDANE_PROXY_MAX_BODY_BYTES"] = "256";
    env["VERDANE_PROXY_IO_THREADS"] = "2";
    env["VERDANE_PROXY_ACCESS_LOG"] = "file://" + LogPath();
    daemon_.emplace(env);
    port_ = daemon_->WaitForPort();
  }

  std::string LogPath() const { return dir_.File("audit/access.log"); }

  std::optional<RawHttpClient::Response> Send(const std::string& request) {
    RawHttpClient client(port_);
    return client.RoundTrip(request);
  }

  // Stops the daemon cleanly and gives the log's lines.
  std::vector<std::string> StopAndRead() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stdout() << daemon_->Stderr();
    return Lines(ReadFile(LogPath()));
  }

  TempDir dir_;
  FakeAgent agent_;
  std::optional<Daemon> daemon_;
  unsigned short port_ = 0;
};

// Every route, every refusal reason and an agent failure each give exactly one line with the
// fields of its kind; the fields that vary from run to run are checked for their form, the rest
// for their value. Neither the token, the API key nor a parameter value is anywhere in the file.
TEST_F(AccessLogTest, EachRequestGivesItsLineAndNoSecret) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string expired =
      SignToken(R"({"exp":)" + std::to_string(now - 10) + R"(,"username":"u1"})", kSecret);

  // A token from the daemon itself, so that the search below looks for one it issued.
  auto issued = Send(Post("/api/v1/token",
                          std::string("X-API-Key: ") + kApiKey + "\r\nX-Request-Id: issue\r\n",
                          R"({"username":"alice","site_path":"/home/alice"})"));
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->result_int(), 200) << issued->body();
  auto reply = json::ReadExactly(issued->body());
  ASSERT_TRUE(reply && reply->IsObject());
  const std::string token = reply->AsObject().at("data").AsObject().at("token").AsString();
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string call =
      R"({"command":["config","show"],"params":{"note":")" + std::string(kParamValue) + R"("}})";

  struct Case {
    std::string id;  // the X-Request-Id sent, and how the line is found
    std::string request;
    // The line without time, duration_ms, client_port and agent_duration_ms; "@" stands for the
    // size of the reply's body as the client got it.
    std::string expected;
  };
  const std::string key = std::string("X-API-Key: ") + kApiKey + "\r\n";
  const std::string id128(128, 'r');
  const Case cases[] = {
      {"health", Get("/health", "X-Request-Id: health\r\n"),
       R"({"client":"127.0.0.1","method":"GET","reply_bytes":@,"request_bytes":0,"request_id":"health","route":"/health","status":200})"},
      {"call", Post("/api/v1/rpc", bearer + "X-Request-Id: call\r\n", call),
       R"({"agent_outcome":"success","client":"127.0.0.1","command":["config","show"],"method":"POST","reply_bytes":@,"request_bytes":)" +
           std::to_string(call.size()) +
           R"(,"request_id":"call","route":"/api/v1/rpc","site_path":"/home/alice","status":200,"user":"alice"})"},
      {"bad-key", Post("/api/v1/token", "X-API-Key: wrong\r\nX-Request-Id: bad-key\r\n", "{}"),
       R"({"client":"127.0.0.1","method":"POST","refusal":"bad_api_key","reply_bytes":@,"request_bytes":0,"request_id":"bad-key","route":"/api/v1/token","status":401})"},
      {"no-user", Post("/api/v1/token", key + "X-Request-Id: no-user\r\n", "{}"),
       R"({"client":"127.0.0.1","method":"POST","refusal":"invalid_params","reply_bytes":@,"request_bytes":2,"request_id":"no-user","route":"/api/v1/token","status":400})"},
      {"no-token", Post("/api/v1/rpc", "X-Request-Id: no-token\r\n", call),
       R"({"client":"127.0.0.1","method":"POST","refusal":"no_or_bad_token","reply_bytes":@,"request_bytes":0,"request_id":"no-token","route":"/api/v1/rpc","status":401})"},
      {"expired",
       Post("/api/v1/rpc", "Authorization: Bearer " + expired + "\r\nX-Request-Id: expired\r\n",
            call),
       R"({"client":"127.0.0.1","method":"POST","refusal":"expired","reply_bytes":@,"request_bytes":0,"request_id":"expired","route":"/api/v1/rpc","status":401})"},
      {"refused",
       Post("/api/v1/rpc", bearer + "X-Request-Id: refused\r\n",
            R"({"command":["secret-command","now"]})"),
       R"({"client":"127.0.0.1","method":"POST","refusal":"unexpected_call","reply_bytes":@,"request_bytes":36,"request_id":"refused","route":"/api/v1/rpc","site_path":"/home/alice","status":400,"user":"alice"})"},
      {"not-json", Post("/api/v1/rpc", bearer + "X-Request-Id: not-json\r\n", "{"),
       R"({"client":"127.0.0.1","method":"POST","refusal":"invalid_params","reply_bytes":@,"request_bytes":1,"request_id":"not-json","route":"/api/v1/rpc","site_path":"/home/alice","status":400,"user":"alice"})"},
      {"too-large",
       Post("/api/v1/rpc", bearer + "X-Request-Id: too-large\r\n", std::string(300, ' ')),
       R"({"client":"127.0.0.1","method":"POST","refusal":"too_large","reply_bytes":@,"request_bytes":0,"request_id":"too-large","route":"/api/v1/rpc","site_path":"/home/alice","status":413,"user":"alice"})"},
      {"other", Get("/api/v1/rpc/../../etc/passwd", "X-Request-Id: other\r\n"),
       R"({"client":"127.0.0.1","method":"GET","reply_bytes":@,"request_bytes":0,"request_id":"other","route":"other","status":404})"},
      // Request ids: the longest kept; one too long, one with a tab, one not ASCII left out.
      {id128, Get("/health", "X-Request-Id: " + id128 + "\r\n"),
       R"({"client":"127.0.0.1","method":"GET","reply_bytes":@,"request_bytes":0,"request_id":")" +
           id128 + R"(","route":"/health","status":200})"},
      {"", Get("/health", "X-Request-Id: " + id128 + "s\r\n"),
       R"({"client":"127.0.0.1","method":"GET","reply_bytes":@,"request_bytes":0,"route":"/health","status":200})"},
      {"", Get("/health", "X-Request-Id: a\tb\r\n"),
       R"({"client":"127.0.0.1","method":"GET","reply_bytes":@,"request_bytes":0,"route":"/health","status":200})"},
      {"", Get("/health", "X-Request-Id: caf\xc3\xa9\r\n"),
       R"({"client":"127.0.0.1","method":"GET","reply_bytes":@,"request_bytes":0,"route":"/health","status":200})"},
  };
  // The expected lines with the replies' sizes filled in.
  auto withSize = [](std::string line, const RawHttpClient::Response& res) {
    line.replace(line.find('@'), 1, std::to_string(res.body().size()));
    return line;
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    auto res = Send(c.request);
    ASSERT_TRUE(res) << c.id;
    expected.push_back(withSize(c.expected, *res));
  }
  // An agent that answers with something that is not JSON: an agent failure.
  agent_.SetRule(FakeAgent::Raw("not json\n"));
  auto failed = Send(Post("/api/v1/rpc", bearer + "X-Request-Id: agent-failed\r\n", call));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 500);

  const std::vector<std::string> lines = StopAndRead();
  const std::string text = ReadFile(LogPath());
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(token.substr(token.rfind('.') + 1)), std::string::npos) << "signature";
  EXPECT_EQ(text.find(kApiKey), std::string::npos);
  EXPECT_EQ(text.find(kParamValue), std::string::npos);
  EXPECT_EQ(text.find("secret-command"), std::string::npos);
  EXPECT_EQ(text.find("passwd"), std::string::npos);

  // Each line by its request id; lines without one in the order they may come in.
  std::map<std::string, std::string> byId;
  std::multiset<std::string> withoutId;
  const std::regex timeForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const std::string& line : lines) {
    auto value = json::ReadExactly(line);
    ASSERT_TRUE(value && value->IsObject()) << line;
    json::Object object = value->AsObject();
    ASSERT_TRUE(object.contains("time") && object["time"].IsString()) << line;
    EXPECT_TRUE(std::regex_match(object["time"].AsString(), timeForm)) << line;
    ASSERT_TRUE(object.contains("duration_ms") && object["duration_ms"].IsNumber()) << line;
    EXPECT_GE(object["duration_ms"].AsNumber(), 0) << line;
    ASSERT_TRUE(object.contains("client_port") && object["client_port"].IsNumber()) << line;
    EXPECT_GT(object["client_port"].AsNumber(), 0) << line;
    const bool calledAgent = object.contains("agent_outcome");
    EXPECT_EQ(object.contains("agent_duration_ms"), calledAgent) << line;
    for (const char* varying : {"time", "duration_ms", "client_port", "agent_duration_ms"}) {
      object.erase(varying);
    }
    auto rest = json::Write(json::Value(object));
    ASSERT_TRUE(rest);
    if (auto id = object.find("request_id"); id != object.end()) {
      EXPECT_TRUE(byId.emplace(id->second.AsString(), *rest).second) << "twice: " << line;
    } else {
      withoutId.insert(*rest);
    }
  }
  EXPECT_EQ(lines.size(), std::size(cases) + 2) << text;
  std::multiset<std::string> expectedWithoutId;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].id.empty()) {
      expectedWithoutId.insert(expected[i]);
      continue;
    }
    auto found = byId.find(cases[i].id);
    ASSERT_NE(found, byId.end()) << cases[i].id << "\n" << text;
    EXPECT_EQ(found->second, expected[i]) << cases[i].id;
  }
  EXPECT_EQ(withoutId, expectedWithoutId);
  EXPECT_EQ(
      byId["issue"],
      withSize(
          R"({"client":"127.0.0.1","method":"POST","reply_bytes":@,"request_bytes":46,"request_id":"issue","route":"/api/v1/token","site_path":"/home/alice","status":200,"user":"alice"})",
          *issued));
  EXPECT_EQ(
      byId["agent-failed"],
      withSize(
          R"({"agent_outcome":"exchange_failed","client":"127.0.0.1","command":["config","show"],"method":"POST","reply_bytes":@,"request_bytes":)" +
              std::to_string(call.size()) +
              R"(,"request_id":"agent-failed","route":"/api/v1/rpc","site_path":"/home/alice","status":500,"user":"alice"})",
          *failed));
}

// Clients on several connections at once keep both I/O threads busy; after a clean shutdown the
// file holds one whole JSON line per request, none cut or joined to another.
TEST_F(AccessLogTest, TwoThreadsUnderLoadWriteWholeLines) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  constexpr int kClients = 4;
  constexpr int kRequests = 100;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawHttpClient client(port_);
      for (int i = 0; i < kRequests; ++i) {
        // A long request id makes lines long enough to fill the buffers several times over.
        auto res = client.RoundTrip(Get("/health", "X-Request-Id: " + std::to_string(c) + "-" +
                                                       std::to_string(i) + std::string(100, 'x') +
                                                       "\r\n"));
        if (res && res->result_int() == 200) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_EQ(answered.load(), kClients * kRequests);

  const std::string text = StopAndRead().empty() ? "" : ReadFile(LogPath());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kClients * kRequests));
  std::set<std::string> ids;
  for (const std::string& line : lines) {
    auto value = json::ReadExactly(line);
    ASSERT_TRUE(value && value->IsObject()) << line;
    ids.insert(value->AsObject().at("request_id").AsString());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kRequests));
}

// An unauthenticated flood beside authenticated calls, for 10 s on both I/O threads: the file then
// holds a line for every answer any client counted, each whole, and every call that reached the
// agent has its line with its caller and command. Nobody can hide a call by flooding.
TEST_F(AccessLogTest, AFloodBesideCallsLosesNoLine) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  auto issued = Send(Post("/api/v1/token", std::string("X-API-Key: ") + kApiKey + "\r\n",
                          R"({"username":"carol","site_path":"/home/carol"})"));
  ASSERT_TRUE(issued && issued->result_int() == 200);
  auto reply = json::ReadExactly(issued->body());
  ASSERT_TRUE(reply && reply->IsObject());
  const std::string bearer = "Authorization: Bearer " +
                             reply->AsObject().at("data").AsObject().at("token").AsString() +
                             "\r\n";

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<long> floodAnswers{0};
  std::vector<std::thread> flooders;
  for (int c = 0; c < 4; ++c) {
    flooders.emplace_back([&, c] {
      const std::string request = Get(
          "/health", "X-Request-Id: flood-" + std::to_string(c) + std::string(100, 'f') + "\r\n");
      std::optional<RawHttpClient> client;
      while (std::chrono::steady_clock::now() < until) {
        if (!client) client.emplace(port_);
        auto res = client->RoundTrip(request);
        if (!res) {
          client.reset();
          continue;
        }
        if (res->result_int() == 200) ++floodAnswers;
      }
    });
  }
  // The calls, one at a time on one connection; each carries its number to the agent and in its
  // request id, so the agent's record and the file can be matched.
  std::vector<int> callsAnswered;
  {
    RawHttpClient client(port_);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const std::string body =
          R"({"command":["config","show"],"params":{"seq":")" + std::to_string(i) + R"("}})";
      auto res = client.RoundTrip(
          Post("/api/v1/rpc", bearer + "X-Request-Id: call-" + std::to_string(i) + "\r\n", body));
      if (!res || res->result_int() != 200) {
        // Not asserted here: the flooders must be joined first.
        ADD_FAILURE() << "call " << i << ": " << (res ? res->body() : "no answer");
        break;
      }
      callsAnswered.push_back(i);
    }
  }
  for (auto& flooder : flooders) flooder.join();
  const FakeAgent::Snapshot seen = agent_.State();

  const std::vector<std::string> lines = StopAndRead();
  long floodLines = 0;
  std::set<std::string> callLines;
  for (const std::string& line : lines) {
    // Whole and alone: a cut line does not end its object, a joined one holds a second start.
    ASSERT_TRUE(line.starts_with(R"({"time":")") && line.ends_with("}") &&
                line.find(R"({"time":")", 1) == std::string::npos)
        << "not one whole line: " << line;
    // Flood lines are told by their id alone, so that checking a hundred thousand of them takes
    // little time; every other line is read as JSON.
    if (line.find(R"("request_id":"flood-)") != std::string::npos) {
      ++floodLines;
      continue;
    }
    auto value = json::ReadExactly(line);
    ASSERT_TRUE(value && value->IsObject()) << "not one whole line: " << line;
    const json::Object& object = value->AsObject();
    auto id = object.find("request_id");
    if (id == object.end()) continue;  // the token's
    const std::string& text = id->second.AsString();
    if (text.starts_with("call-")) {
      EXPECT_EQ(object.at("user").AsString(), "carol") << line;
      EXPECT_EQ(object.at("status").AsNumber(), 200) << line;
      const json::Array& command = object.at("command").AsArray();
      ASSERT_EQ(command.size(), 2u) << line;
      EXPECT_EQ(command[0].AsString(), "config");
      EXPECT_EQ(command[1].AsString(), "show");
      EXPECT_TRUE(callLines.insert(text).second) << "twice: " << line;
    }
  }
  EXPECT_GE(floodLines, floodAnswers.load());
  EXPECT_GT(floodAnswers.load(), 0);
  for (int i : callsAnswered) {
    EXPECT_TRUE(callLines.contains("call-" + std::to_string(i))) << "call " << i << " has no line";
  }
  // Every call the agent saw was one of those answered, so each of them has its line too.
  int agentLines = 0;
  for (const auto& connection : seen.lines) {
    for (const std::string& line : connection) {
      ++agentLines;
      const auto at = line.find(R"("seq":")");
      ASSERT_NE(at, std::string::npos) << line;
      const std::string seq = line.substr(at + 7, line.find('"', at + 7) - at - 7);
      EXPECT_TRUE(callLines.contains("call-" + seq)) << "the agent saw call " << seq;
    }
  }
  EXPECT_EQ(agentLines, static_cast<int>(callsAnswered.size()));
}

// Unset, the daemon writes no access log at all: nothing in its standard output looks like one.
TEST(AccessLogOffTest, UnsetWritesNothing) {
  TempDir dir;
  FakeAgent agent;
  Daemon daemon(DaemonEnv(dir.path(), agent.SocketPath()));
  const unsigned short port = daemon.WaitForPort();
  ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();
  RawHttpClient client(port);
  ASSERT_TRUE(client.RoundTrip(Get("/health", "X-Request-Id: off-probe\r\n")));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(daemon.Stdout().find("off-probe"), std::string::npos) << daemon.Stdout();
}

}  // namespace
}  // namespace verdane::testing
