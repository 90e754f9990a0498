// Reuse, retirement and refusals of the connection pool, against a fake agent on a real socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/errors.hpp"
#include "agent_fixture.hpp"
#include "metrics/metrics.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"

namespace verdane::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeAgent;
using Snapshot = FakeAgent::Snapshot;
using verdane::testing::TempDir;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  return address;
}

// A UNIX stream socket bound to `path`, not yet listening; -1 when that fails.
int BoundSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` has something to read (or a connection to accept) within `limit`.
bool Readable(int fd, milliseconds limit = seconds(10)) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

// Reads up to a line feed, the line feed left out; what was read so far when the peer stops.
std::string ReceiveLine(int fd) {
  std::string line;
  char byte = 0;
  while (Readable(fd) && ::recv(fd, &byte, 1, 0) == 1) {
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return line;
}

class ConnectionPoolTest : public AgentFixture {};

// Connections the agent has accepted once it has accepted at least `expected`: a dial returns as
// soon as the kernel queues the connection, before the agent's accept, so counting right after a
// bare take would race with it.
int AcceptedOnceAtLeast(const FakeAgent& agent, int expected) {
  agent.WaitUntil([expected](const Snapshot& s) { return s.accepted >= expected; });
  return agent.State().accepted;
}

// Back-to-back calls within the idle time share one agent connection.
TEST_F(ConnectionPoolTest, SequentialCallsShareOneConnection) {
  FakeAgent agent;
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  ASSERT_TRUE(Call(*client).has_value());
  ASSERT_TRUE(Call(*client).has_value());
  const Snapshot seen = agent.State();
  EXPECT_EQ(seen.accepted, 1);
  EXPECT_EQ(seen.lines[0].size(), 2u);
}

// Calls that find the store empty each dial their own connection instead of waiting for one
// another; afterwards all of those connections are idle and reused.
TEST_F(ConnectionPoolTest, ConcurrentCallsDialTheirOwnConnections) {
  FakeAgent agent;
  // Hold every reply until three connections are open, so a pool that made calls wait for each
  // other would show fewer connections.
  agent.SetRule([&agent](const std::string&) {
    agent.WaitUntil([](const Snapshot& s) { return s.accepted >= 3; }, seconds(5));
    return testing::FakeReply{"{}\n"};
  });
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(StartCall(*client, {}, {"version"}));
  for (auto& call : calls) ASSERT_TRUE(call.get().has_value());
  EXPECT_EQ(agent.State().accepted, 3);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Call(*client).has_value());
  EXPECT_EQ(agent.State().accepted, 3);
}

// A connection stays valid for exactly 10 seconds after it was handed out, however long the
// exchange took; one returned later is closed, not stored.
TEST_F(ConnectionPoolTest, ValidityRunsFromHandOut) {
  FakeAgent agent;
  ManualClock clock;
  auto pool = Pool(agent.SocketPath(), clock.Fn());

  auto conn = Take(*pool);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const AgentConnection* first = conn->get();
  clock.Advance(seconds(10));
  pool->handleUsedConnection(std::move(*conn), true, true);

  auto again = Take(*pool);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first);
  clock.Advance(seconds(10) + milliseconds(1));
  pool->handleUsedConnection(std::move(*again), true, true);
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; }));

  ASSERT_TRUE(Take(*pool).has_value());
  EXPECT_EQ(AcceptedOnceAtLeast(agent, 2), 2);
}

// Stale connections met in the store are closed one after another before a fresh one is dialled.
TEST_F(ConnectionPoolTest, StaleIdleConnectionsAreRetiredOnTake) {
  FakeAgent agent;
  ManualClock clock;
  auto pool = Pool(agent.SocketPath(), clock.Fn());
  auto a = Take(*pool);
  auto b = Take(*pool);
  ASSERT_TRUE(a.has_value() && b.has_value());
  pool->ReleaseConnection(std::move(*a));
  pool->ReleaseConnection(std::move(*b));
  clock.Advance(seconds(11));

  // Held, so that its own close cannot join the count.
  auto fresh = Take(*pool);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 2; }));
  EXPECT_EQ(AcceptedOnceAtLeast(agent, 3), 3);
}

// Connections the agent ended while they lay idle in the store (an agent restart) refuse the
// line before any byte of it leaves; each is retired in turn, and the line goes over a freshly
// dialled connection, exactly once, so the call succeeds instead of failing.
TEST_F(ConnectionPoolTest, IdleConnectionsEndedByTheAgentAreRetired) {
  FakeAgent agent;
  auto pool = Pool(agent.SocketPath());
  auto client = NewAgentClient(pool);
  auto a = Take(*pool);
  auto b = Take(*pool);
  ASSERT_TRUE(a.has_value() && b.has_value());
  pool->ReleaseConnection(std::move(*a));
  pool->ReleaseConnection(std::move(*b));
  ASSERT_EQ(AcceptedOnceAtLeast(agent, 2), 2);
  agent.DropConnections();

  auto reply = Call(*client, {"after"});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  auto again = Call(*client, {"again"});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  const Snapshot seen = agent.State();
  ASSERT_EQ(seen.accepted, 3);
  EXPECT_TRUE(seen.lines[0].empty());
  EXPECT_TRUE(seen.lines[1].empty());
  EXPECT_EQ(seen.lines[2], (std::vector<std::string>{R"({"command":["after"],"params":null})",
                                                     R"({"command":["again"],"params":null})"}));
}

// Once any byte of the line may have reached the agent, a failure is the call's own: it is not
// sent again, over this connection or another. Shown on a connection from the store, the only
// kind whose refused line goes elsewhere; the agent here is the test itself.
TEST_F(ConnectionPoolTest, FailureAfterTheLineLeftIsNotRetried) {
  const struct {
    const char* what;
    std::size_t paramBytes;  // the line is longer than the socket can hold unread when large
    bool agentReadsWholeLine;
    std::string expected;
  } cases[] = {
      {"agent takes the line and ends the connection unanswered", 0, true, "read unix "},
      {"agent ends the connection with the line half sent", 4 << 20, false, "write unix "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const int listener = BoundSocket(dir.File("agent.sock"));
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    auto client = NewAgentClient(Pool(dir.File("agent.sock")));

    auto first = StartCall(*client, {}, {"version"});
    ASSERT_TRUE(Readable(listener));
    const int agentSide = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(agentSide, 0);
    ASSERT_EQ(ReceiveLine(agentSide), R"({"command":["version"],"params":null})");
    ASSERT_EQ(::send(agentSide, "{}\n", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(first.get().has_value());

    json::Object params;
    if (c.paramBytes > 0) params.emplace("blob", std::string(c.paramBytes, 'x'));
    auto second = StartCall(*client, {}, {"version"}, params);
    if (c.agentReadsWholeLine) {
      ASSERT_FALSE(ReceiveLine(agentSide).empty());
    } else {
      char byte = 0;
      ASSERT_TRUE(Readable(agentSide));
      ASSERT_EQ(::recv(agentSide, &byte, 1, 0), 1);
    }
    ::close(agentSide);
    auto reply = second.get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(
        StartsWith(reply.error().Text(), "agent is unreachable: broken connection: " + c.expected))
        << reply.error().Text();
    // A second try would have dialled before the call ended.
    EXPECT_FALSE(Readable(listener, milliseconds(0)));
    ::close(listener);
  }
}

// A connection given back after a failed exchange is closed even while still valid.
TEST_F(ConnectionPoolTest, FailedExchangeClosesTheConnection) {
  FakeAgent agent;
  auto pool = Pool(agent.SocketPath());
  auto conn = Take(*pool);
  ASSERT_TRUE(conn.has_value());
  pool->handleUsedConnection(std::move(*conn), true, false);
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; }));
  ASSERT_TRUE(Take(*pool).has_value());
  EXPECT_EQ(AcceptedOnceAtLeast(agent, 2), 2);
}

// After Close every call fails with the pool's own error before touching any socket, a
// connection still out is not stored when it comes back, and closing again is harmless.
TEST_F(ConnectionPoolTest, ClosedPoolRefusesCalls) {
  FakeAgent agent;
  auto pool = Pool(agent.SocketPath());
  auto client = NewAgentClient(pool);
  ASSERT_TRUE(Call(*client).has_value());
  auto out = Take(*pool);  // the idle connection, handed out before Close
  ASSERT_TRUE(out.has_value());

  EXPECT_TRUE(client->Close().has_value());
  EXPECT_TRUE(client->Close().has_value());
  auto refused = Call(*client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "connection pool is closed");
  EXPECT_TRUE(Is(refused.error(), ErrPoolClosed));

  pool->handleUsedConnection(std::move(*out), true, true);
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; }));
  const Snapshot seen = agent.State();
  EXPECT_EQ(seen.accepted, 1);
  EXPECT_EQ(seen.TotalLines(), 1);
}

// A request that has already finished gets its context's own error and causes no dial.
TEST_F(ConnectionPoolTest, FinishedRequestFailsWithoutDialling) {
  auto cancel = std::make_shared<http::CancelSignal>();
  cancel->Cancel();
  const http::CancelSignal quiet;  // never raised
  const struct {
    http::Context ctx;
    const Error& expected;
  } cases[] = {
      {http::Context().WithCancel(cancel), http::ErrCanceled},
      // A borrowed signal is seen through later derivations, and one borrowed under another
      // counts as much as the first.
      {http::Context().WithBorrowedCancel(*cancel).WithDeadline(Clock::now() +
                                                                std::chrono::hours(1)),
       http::ErrCanceled},
      {http::Context().WithBorrowedCancel(quiet).WithBorrowedCancel(*cancel), http::ErrCanceled},
      {http::Context().WithDeadline(Clock::now() - milliseconds(1)), http::ErrDeadlineExceeded},
  };
  FakeAgent agent;
  auto client = NewAgentClient(Pool(agent.SocketPath()));
  for (const auto& c : cases) {
    auto reply = Call(*client, {"version"}, std::nullopt, c.ctx);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().Text(), c.expected.Text());
    EXPECT_TRUE(Is(reply.error(), c.expected));
  }
  EXPECT_EQ(agent.State().accepted, 0);
}

// A missing socket names the path and keeps the system's code; the failure is not remembered,
// so the next call dials again and succeeds once the agent is there.
TEST_F(ConnectionPoolTest, MissingSocketFailsUntilTheAgentAppears) {
  TempDir dir;
  auto client = NewAgentClient(Pool(dir.File("agent.sock")));
  auto reply = Call(*client);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(StartsWith(reply.error().Text(), "failed to create new connection: unix socket " +
                                                   dir.File("agent.sock") + " does not exist: "))
      << reply.error().Text();
  EXPECT_FALSE(Is(reply.error(), ErrUnreachableAgent));
  EXPECT_EQ(reply.error().Code(), std::errc::no_such_file_or_directory);

  FakeAgent agent(FakeAgent::Answer("{}"), dir.File("agent.sock"));
  EXPECT_TRUE(Call(*client).has_value());
}

// Dial failures other than a missing file are reported as failures to connect.
TEST_F(ConnectionPoolTest, UnconnectableSocketFailsToConnect) {
  TempDir dir;
  // A socket file that nobody listens on, as a crashed agent leaves behind.
  const int fd = BoundSocket(dir.File("agent.sock"));
  ASSERT_GE(fd, 0);
  ::close(fd);

  const std::string tooLong = "/tmp/" + std::string(200, 'x') + ".sock";
  for (const std::string& path : {dir.File("agent.sock"), tooLong}) {
    auto client = NewAgentClient(Pool(path));
    auto reply = Call(*client);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(StartsWith(
        reply.error().Text(),
        "failed to create new connection: failed to connect to unix socket " + path + ": "))
        << reply.error().Text();
  }
}

// An agent too busy to take one more connection fails the dial itself, not the write after it.
TEST_F(ConnectionPoolTest, FullAcceptQueueFailsToConnect) {
  TempDir dir;
  int listener = BoundSocket(dir.File("agent.sock"));
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Never accepted: it fills the queue of a listener with no backlog.
  int waiting = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(dir.File("agent.sock"));
  ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  auto client = NewAgentClient(Pool(dir.File("agent.sock")));
  auto reply = Call(*client);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Text(),
            "failed to create new connection: failed to connect to unix socket " +
                dir.File("agent.sock") + ": dial unix " + dir.File("agent.sock") +
                ": connect: Resource temporarily unavailable");
  ::close(waiting);
  ::close(listener);
}

// With metrics on, the open and idle gauges follow every dial, hand-out, return, retirement
// (stale on take, or ended by the agent at the write), close and drop, whichever of the fixture's
// threads each step runs on.
TEST_F(ConnectionPoolTest, CountsOpenAndIdleConnections) {
  FakeAgent agent;
  ManualClock clock;
  metrics::Metrics metrics("test");
  auto pool = Pool(agent.SocketPath(), clock.Fn());
  pool->CountInto(&metrics);
  auto gauges = [&metrics] {
    metrics::Snapshot s = metrics.Collect();
    return std::pair{s.agentConnectionsOpen, s.agentConnectionsIdle};
  };
  using Gauges = std::pair<std::int64_t, std::int64_t>;

  auto a = Take(*pool);
  auto b = Take(*pool);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(gauges(), (Gauges{2, 0})) << "two dialled";
  pool->ReleaseConnection(std::move(*a));
  pool->ReleaseConnection(std::move(*b));
  EXPECT_EQ(gauges(), (Gauges{2, 2})) << "both returned";
  clock.Advance(seconds(11));
  auto fresh = Take(*pool);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(gauges(), (Gauges{1, 0})) << "both stale and retired, one dialled";
  pool->handleUsedConnection(std::move(*fresh), /*reusable=*/true, /*succeeded=*/false);
  EXPECT_EQ(gauges(), (Gauges{0, 0})) << "closed after a failed exchange";
  auto last = Take(*pool);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(gauges(), (Gauges{1, 0})) << "dialled";
  pool->ReleaseConnection(std::move(*last));
  ASSERT_EQ(AcceptedOnceAtLeast(agent, 4), 4);
  agent.DropConnections();
  auto client = NewAgentClient(pool);
  ASSERT_TRUE(Call(*client).has_value());
  EXPECT_EQ(gauges(), (Gauges{1, 1})) << "ended by the agent, retired at its write; one dialled";
  EXPECT_EQ(agent.State().accepted, 5);
  last = Take(*pool);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(pool->Close().has_value());
  pool->ReleaseConnection(std::move(*last));
  EXPECT_EQ(gauges(), (Gauges{0, 0})) << "dropped by the closed pool";
}

class PoolAcrossThreadsTest : public IoThreadsFixture {};

// One pool whatever thread a call lands on: calls one after another on different threads share
// one agent connection, moved to each caller's thread in turn.
TEST_F(PoolAcrossThreadsTest, SequentialCallsOnDifferentThreadsShareOneConnection) {
  FakeAgent agent;
  auto client = NewAgentClient(NewConnectionPool(agent.SocketPath()));
  for (int thread : {0, 1, 2, 0}) ASSERT_TRUE(Call(thread, *client).has_value()) << thread;
  const Snapshot seen = agent.State();
  EXPECT_EQ(seen.accepted, 1);
  EXPECT_EQ(seen.lines[0].size(), 4u);
}

// Calls in flight at once on different threads each dial their own connection; afterwards every
// thread finds one of them idle, its own or another's, and nothing more is dialled.
TEST_F(PoolAcrossThreadsTest, ConcurrentCallsDialTheirOwnAndAreReusedAnywhere) {
  FakeAgent agent;
  agent.SetRule([&agent](const std::string&) {
    agent.WaitUntil([](const Snapshot& s) { return s.accepted >= 3; }, seconds(5));
    return testing::FakeReply{"{}\n"};
  });
  auto client = NewAgentClient(NewConnectionPool(agent.SocketPath()));
  std::vector<std::future<Reply>> calls;
  for (int thread = 0; thread < kThreads; ++thread) calls.push_back(StartCall(thread, *client));
  for (auto& call : calls) ASSERT_TRUE(call.get().has_value());
  EXPECT_EQ(agent.State().accepted, 3);

  for (int thread : {1, 1, 1, 2, 0, 0}) ASSERT_TRUE(Call(thread, *client).has_value());
  EXPECT_EQ(agent.State().accepted, 3);
}

// A connection moved to another thread keeps the bytes already read from it, and its exchanges
// keep their deadline there.
TEST_F(PoolAcrossThreadsTest, MovedConnectionKeepsBufferedLineAndDeadline) {
  FakeAgent agent(FakeAgent::Raw("{\"n\":1}\n{\"n\":2}\n"));
  auto client = NewAgentClient(NewConnectionPool(agent.SocketPath()));
  auto first = Call(0, *client);
  agent.SetRule(FakeAgent::Silent());
  auto second = Call(1, *client);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*first, (json::Object{{"n", 1}}));
  EXPECT_EQ(*second, (json::Object{{"n", 2}}));

  auto late = CallTimingOut([&](http::Context ctx) { return Call(2, *client, std::move(ctx)); });
  ASSERT_FALSE(late.has_value());
  // The time-out came after the agent had the line, over the connection moved once more.
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.TotalLines() == 3; }));
  EXPECT_TRUE(late.error().Text().ends_with("i/o timeout")) << late.error().Text();
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; }));
  EXPECT_EQ(agent.State().accepted, 1);
}

}  // namespace
}  // namespace verdane::agent
