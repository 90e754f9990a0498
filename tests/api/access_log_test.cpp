#include "api/access_log.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace verdane::api {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T12:00:00.123Z, and a little more that a millisecond does not show.
constexpr auto kTime = std::chrono::system_clock::time_point(1714564800123456us);

AccessEntry Base() {
  AccessEntry e;
  e.time = kTime;
  e.clientAddress = "192.0.2.7";
  e.clientPort = 40312;
  e.method = "GET";
  e.route = metrics::Route::Health;
  e.status = 200;
  e.replyBytes = 16;
  e.duration = 1234567ns;
  return e;
}

// Each kind of line as an operator's shipper gets it: fields in a fixed order, absent ones left
// out, texts escaped by the JSON writer.
TEST(AccessLineTest, EachKindOfLine) {
  const std::vector<std::string> words = {"malware", "on-demand", "list"};
  const std::vector<std::string> odd = {"a\"b", "\n"};
  struct Case {
    const char* name;
    AccessEntry entry;
    const char* line;
  };
  AccessEntry token = Base();
  token.method = "POST";
  token.route = metrics::Route::Token;
  token.requestBytes = 47;
  token.replyBytes = 180;
  token.user = "alice";
  token.sitePath = "/home/alice";
  AccessEntry rpc = token;
  rpc.route = metrics::Route::Rpc;
  rpc.command = &words;
  rpc.agentOutcome = metrics::AgentOutcome::ConnectFailed;
  rpc.agentDuration = 999ns;
  rpc.status = 500;
  rpc.requestId = "req-1";
  AccessEntry refused = Base();
  refused.method = "POST";
  refused.route = metrics::Route::Rpc;
  refused.status = 401;
  refused.refusal = metrics::Refusal::Expired;
  AccessEntry local = Base();
  local.clientAddress = "unix";
  local.clientPort = 0;
  local.route = metrics::Route::Other;
  local.status = 0;
  local.replyBytes = 0;
  local.duration = 0ns;
  AccessEntry escaped = rpc;
  escaped.user = "\xff<u>";
  escaped.command = &odd;
  escaped.agentOutcome.reset();
  const Case cases[] = {
      {"health", Base(),
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"GET","route":"/health","status":200,"request_bytes":0,"reply_bytes":16,"duration_ms":1.234})"},
      {"token", token,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/token","status":200,"request_bytes":47,"reply_bytes":180,"duration_ms":1.234,"user":"alice","site_path":"/home/alice"})"},
      {"rpc", rpc,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/rpc","status":500,"request_bytes":47,"reply_bytes":180,"duration_ms":1.234,"user":"alice","site_path":"/home/alice","command":["malware","on-demand","list"],"agent_outcome":"connect_failed","agent_duration_ms":0,"request_id":"req-1"})"},
      {"refused", refused,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/rpc","status":401,"request_bytes":0,"reply_bytes":16,"duration_ms":1.234,"refusal":"expired"})"},
      {"local client, no reply", local,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"unix","method":"GET","route":"other","status":0,"request_bytes":0,"reply_bytes":0,"duration_ms":0})"},
      {"escaped", escaped,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/rpc","status":500,"request_bytes":47,"reply_bytes":180,"duration_ms":1.234,"user":"\ufffd\u003cu\u003e","site_path":"/home/alice","command":["a\"b","\n"],"request_id":"req-1"})"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    AppendAccessLine(out, c.entry);
    EXPECT_EQ(out, std::string("kept") + c.line + "\n") << c.name;
  }
}

TEST(AccessLineTest, RequestIdsThatMayBeLogged) {
  struct Case {
    std::string id;
    bool loggable;
  };
  const Case cases[] = {
      {"abc-123", true}, {std::string(128, 'x'), true},  {" ~!", true},
      {"", false},       {std::string(129, 'x'), false}, {"a\tb", false},
      {"a\x7f", false},  {"caf\xc3\xa9", false},         {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableRequestId(c.id), c.loggable) << c.id;
}

}  // namespace
}  // namespace verdane::api
