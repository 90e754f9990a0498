// The request and reply lines as the agent sees them, through the client, the pool and a real
// UNIX socket.

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "agent/errors.hpp"
#include "agent_fixture.hpp"
#include "support/fake_agent.hpp"

namespace verdane::agent {
namespace {

using testing::FakeAgent;
using Snapshot = FakeAgent::Snapshot;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class LineProtocolTest : public AgentFixture {};

struct RequestCase {
  const char* what;
  std::vector<std::string> command;
  std::optional<json::Object> params;
  std::string line;
};

// Each request reaches the agent as one compact line with sorted members and the writer's
// escaping and number forms, and several requests share the one connection.
TEST_F(LineProtocolTest, RequestLinesReachTheAgentByteExact) {
  json::Object unordered;
  unordered.emplace("b", 1);
  unordered.emplace("a", json::Object{{"d", 1}, {"c", 2}});
  // Far more than a UNIX socket's buffer takes at once: the rest of the line waits for room.
  const std::string large(std::size_t{4} << 20, 'x');
  const std::vector<RequestCase> cases = {
      {"members sorted at every depth",
       {"malware", "malicious", "list"},
       unordered,
       R"({"command":["malware","malicious","list"],"params":{"a":{"c":2,"d":1},"b":1}})"},
      {"markup characters escaped",
       {"x"},
       json::Object{{"q", "<b>&"}},
       R"({"command":["x"],"params":{"q":"\u003cb\u003e\u0026"}})"},
      {"shortest number forms",
       {"x"},
       json::Object{{"a", 100.50}, {"b", 1e21}, {"c", 1e-7}, {"d", 9007199254740993.0}},
       R"({"command":["x"],"params":{"a":100.5,"b":1e+21,"c":1e-7,"d":9007199254740992}})"},
      {"no parameters",
       {"get-package-versions"},
       std::nullopt,
       R"({"command":["get-package-versions"],"params":null})"},
      {"a word holding a space stays one word",
       {"a b"},
       json::Object{},
       R"({"command":["a b"],"params":{}})"},
      {"shaped call",
       {"malware", "malicious", "list"},
       json::Object{{"limit", 50},
                    {"offset", 0},
                    {"site_search", "/home/webuser1/public_html"},
                    {"user", "webuser1"}},
       R"({"command":["malware","malicious","list"],"params":{"limit":50,"offset":0,"site_search":"/home/webuser1/public_html","user":"webuser1"}})"},
      {"a line longer than the socket takes at once",
       {"x"},
       json::Object{{"q", large}},
       R"({"command":["x"],"params":{"q":")" + large + R"("}})"},
  };
  FakeAgent agent(FakeAgent::Answer("{}"));
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  for (const auto& c : cases) {
    auto reply = Call(*client, c.command, c.params);
    ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error().Text();
  }
  const Snapshot seen = agent.State();
  ASSERT_EQ(seen.accepted, 1);
  ASSERT_EQ(seen.lines[0].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen.lines[0][i], cases[i].line) << cases[i].what;
  }
}

// A parameter JSON cannot carry fails before anything is written, and the connection is not
// kept.
TEST_F(LineProtocolTest, UnencodableRequestWritesNothing) {
  FakeAgent agent(FakeAgent::Answer("{}"));
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  auto reply = Call(*client, {"x"}, json::Object{{"n", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(StartsWith(reply.error().Text(), "agent is unreachable: failed to marshal request: "))
      << reply.error().Text();
  EXPECT_TRUE(Is(reply.error(), ErrUnreachableAgent));
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; }));
  EXPECT_EQ(agent.State().TotalLines(), 0);
}

struct ReplyCase {
  const char* what;
  std::string bytes;
  std::optional<json::Object> expected;
};

// Replies that are one object or null, with white space around them, come back as sent.
TEST_F(LineProtocolTest, ObjectOrNullRepliesAreAccepted) {
  const std::vector<ReplyCase> cases = {
      {"empty object", "{}\n", json::Object{}},
      {"null", "null\n", std::nullopt},
      {"carriage return before the line feed", "{\"a\":1}\r\n", json::Object{{"a", 1}}},
      {"nested values", " {\"a\":[true,{\"b\":null}],\"t\":\"\\u00e9\"} \n",
       json::Object{{"a", json::Array{true, json::Object{{"b", nullptr}}}}, {"t", "\xc3\xa9"}}},
      {"longer than the read buffer", "{\"blob\":\"" + std::string(100000, 'x') + "\"}\n",
       json::Object{{"blob", std::string(100000, 'x')}}},
  };
  for (const auto& c : cases) {
    FakeAgent agent(FakeAgent::Raw(c.bytes));
    auto client = NewAgentClient(Pool(agent.SocketPath()));
    auto reply = Call(*client);
    ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error().Text();
    EXPECT_EQ(*reply, c.expected) << c.what;
  }
}

// A reply line that is not exactly one object or null fails as an unreachable agent, names the
// decoding failure in its text only, and the connection is closed although its line was read.
TEST_F(LineProtocolTest, OtherReplyLinesFailAndCloseTheConnection) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"array", "[1,2]\n"},
      {"text", "\"ok\"\n"},
      {"number", "42\n"},
      {"boolean", "true\n"},
      {"nothing", "\n"},
      {"two objects", "{}{}\n"},
      {"object then junk", "{} x\n"},
      {"broken JSON", "{\"a\":\n"},
  };
  for (const auto& [what, bytes] : cases) {
    FakeAgent agent(FakeAgent::Raw(bytes));
    auto client = NewAgentClient(Pool(agent.SocketPath()));
    auto reply = Call(*client);
    ASSERT_FALSE(reply.has_value()) << what;
    const Error& err = reply.error();
    EXPECT_TRUE(StartsWith(err.Text(), "agent is unreachable: failed to unmarshal response: "))
        << what << ": " << err.Text();
    EXPECT_TRUE(Is(err, ErrUnreachableAgent)) << what;
    EXPECT_FALSE(Is(err, ErrUnmarshalResponse)) << what;
    EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; })) << what;
  }
}

// An indented reply spread over lines is decoded only up to its first line feed; the rest is
// never read because the connection is closed and the next call dials anew.
TEST_F(LineProtocolTest, MultiLineReplyFailsAndIsNotReused) {
  FakeAgent agent(FakeAgent::Raw("{\n  \"a\": 1\n}\n"));
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  auto first = Call(*client);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(
      StartsWith(first.error().Text(), "agent is unreachable: failed to unmarshal response: "));
  agent.SetRule(FakeAgent::Answer(R"({"n":2})"));
  auto second = Call(*client);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, (json::Object{{"n", 2}}));
  EXPECT_EQ(agent.State().accepted, 2);
}

// Bytes after a line feed belong to the next reply on the same connection.
TEST_F(LineProtocolTest, SecondLineAnswersTheNextRequest) {
  FakeAgent agent(FakeAgent::Raw("{\"n\":1}\n{\"n\":2}\n"));
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  auto first = Call(*client);
  agent.SetRule(FakeAgent::Silent());
  auto second = Call(*client);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*first, (json::Object{{"n", 1}}));
  EXPECT_EQ(*second, (json::Object{{"n", 2}}));
  EXPECT_EQ(agent.State().accepted, 1);
}

// A reply cut off by the end of the stream is a broken connection, even when it holds a whole
// object.
TEST_F(LineProtocolTest, ReplyWithoutLineFeedIsBrokenConnection) {
  FakeAgent agent(FakeAgent::Raw("{}", /*closeAfter=*/true));
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  auto reply = Call(*client);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(
      StartsWith(reply.error().Text(), "agent is unreachable: broken connection: read unix "))
      << reply.error().Text();
  EXPECT_FALSE(Is(reply.error(), ErrBrokenConnection));
}

// An agent that never answers holds the call only until the request's deadline; the
// connection is then closed.
TEST_F(LineProtocolTest, SilentAgentFailsAtTheDeadline) {
  FakeAgent agent(FakeAgent::Answer("{}"));
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  // A connection in the pool first, so that the call under the short deadline dials nothing.
  ASSERT_TRUE(Call(*client).has_value());
  agent.SetRule(FakeAgent::Silent());
  auto reply = CallTimingOut(
      [&](http::Context ctx) { return Call(*client, {"version"}, std::nullopt, std::move(ctx)); });
  ASSERT_FALSE(reply.has_value());
  // The time-out came after the agent had the line.
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.TotalLines() == 2; }));
  const std::string& text = reply.error().Text();
  EXPECT_TRUE(StartsWith(text, "agent is unreachable: broken connection: ")) << text;
  EXPECT_TRUE(EndsWith(text, "i/o timeout")) << text;
  EXPECT_TRUE(Is(reply.error(), ErrUnreachableAgent));
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; }));
}

boost::asio::awaitable<Status> WriteVersion(AgentConnection& conn) {
  const Request request{std::vector<std::string>{"version"}, std::nullopt};
  co_return co_await WriteAsJsonWithEndline(conn, request);
}

// An agent that goes away after its connection was dialled makes the write fail as an error
// (no SIGPIPE ends this test program); the failed connection is closed, not reused, and the next
// call dials anew. (A line refused by a connection that lay idle in the pool goes over the next
// one instead: see the pool's tests.)
TEST_F(LineProtocolTest, WriteToVanishedAgentFailsWithoutRetry) {
  FakeAgent agent(FakeAgent::Answer("{}"));
  auto pool = Pool(agent.SocketPath());
  auto conn = Take(*pool);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ASSERT_TRUE(agent.WaitUntil([](const auto& s) { return s.accepted == 1; }));
  agent.DropConnections();
  AgentConnection& taken = **conn;
  auto written = Run<Status>([&taken] { return WriteVersion(taken); });
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(StartsWith(written.error().Text(), "broken connection: write"))
      << written.error().Text();
  // A fresh connection's refusal is not sent elsewhere: an agent that ends every connection it
  // accepts would otherwise be dialled without end.
  EXPECT_FALSE(taken.EndedWhileIdle());
  pool->handleUsedConnection(std::move(*conn), true, false);
  auto client = NewAgentClient(pool);
  auto next = Call(*client);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(agent.State().accepted, 2);
}

}  // namespace
}  // namespace verdane::agent
