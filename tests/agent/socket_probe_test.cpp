// Whether the agent's socket takes connections, as the metrics show it: calls note what they
// find, and the probe dials only when no sighting is fresh, at most once a period, and stops at
// once when told.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/socket_probe.hpp"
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
using Seen = metrics::LocalSighting::Seen;

// The latest sighting once `done` holds for it, polled within `limit`; none if it never does.
std::optional<Seen> SightingWhen(const metrics::Metrics& metrics,
                                 bool (*done)(const std::optional<Seen>&),
                                 milliseconds limit = seconds(10)) {
  const auto end = Clock::now() + limit;
  for (;;) {
    auto seen = metrics.AgentSocketSeen();
    if (done(seen)) return seen;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

bool Up(const std::optional<Seen>& seen) {
  return seen && seen->yes;
}
bool Down(const std::optional<Seen>& seen) {
  return seen && !seen->yes;
}

// A probe on an event loop of its own, run by a thread of its own; the loop ends when the probe
// does, as nothing else keeps it busy.
class Prober {
 public:
  Prober(const std::string& socketPath, metrics::Metrics& metrics, Clock::duration period)
      : probe_(socketPath, metrics, period) {
    probe_.Start(io_.get_executor());
    ran_ = std::async(std::launch::async, [this] { io_.run(); });
  }
  ~Prober() {
    if (!Stop()) io_.stop();
    ran_.wait();
  }

  // Stops the probe on its own thread; whether its loop then ended within the bound.
  bool Stop() {
    boost::asio::post(io_, [this] { probe_.Stop(); });
    return ran_.wait_for(seconds(10)) == std::future_status::ready;
  }

 private:
  boost::asio::io_context io_;
  SocketProbe probe_;
  std::future<void> ran_;
};

// With nothing seen yet the first probe goes at once: one connection, ended by the probe without
// a line, and the socket shown up. Stop ends the probing though the next probe is an hour away.
TEST(SocketProbeTest, ProbesAtOnceClosesAtOnceAndStopsAtOnce) {
  FakeAgent agent;
  metrics::Metrics metrics("test");
  Prober prober(agent.SocketPath(), metrics, std::chrono::hours(1));
  EXPECT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.closedByPeer == 1; }));
  EXPECT_TRUE(SightingWhen(metrics, Up));
  const Snapshot state = agent.State();
  EXPECT_EQ(state.accepted, 1);
  EXPECT_EQ(state.TotalLines(), 0);
  EXPECT_TRUE(prober.Stop()) << "the probe's loop still runs after Stop";
}

// No agent at the path, or one that goes away: the socket is shown down, in the second case
// within about a period of its last sighting.
TEST(SocketProbeTest, ShowsASocketThatTakesNoConnectionAsDown) {
  {
    testing::TempDir dir;
    metrics::Metrics metrics("test");
    Prober prober(dir.File("no-agent.sock"), metrics, std::chrono::hours(1));
    EXPECT_TRUE(SightingWhen(metrics, Down));
  }
  std::optional<FakeAgent> agent(std::in_place);
  const std::string path = agent->SocketPath();
  metrics::Metrics metrics("test");
  Prober prober(path, metrics, milliseconds(200));
  auto up = SightingWhen(metrics, Up);
  ASSERT_TRUE(up);
  agent.reset();
  auto down = SightingWhen(metrics, Down);
  ASSERT_TRUE(down);
  EXPECT_GE(down->when - up->when, milliseconds(200));
}

// A sighting fresher than the period puts the probe off until a period after it, so an agent
// that calls reach is never dialled for nothing; and probes never come closer than a period.
TEST(SocketProbeTest, ProbesOnlyAPeriodAfterTheLatestSighting) {
  constexpr milliseconds kPeriod(400);
  FakeAgent agent;
  metrics::Metrics metrics("test");
  // As a call on this thread would note it.
  const auto called = Clock::now();
  metrics.Local().agentSocket.Set(/*yes=*/true, called);
  Prober prober(agent.SocketPath(), metrics, kPeriod);
  ASSERT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.accepted >= 1; }));
  EXPECT_GE(Clock::now() - called, kPeriod) << "probed while a call's sighting was fresh";
  ASSERT_TRUE(agent.WaitUntil([](const Snapshot& s) { return s.accepted >= 3; }));
  EXPECT_GE(Clock::now() - called, 3 * kPeriod) << "probes closer than a period apart";
}

class SocketSightingTest : public AgentFixture {};

// A dial notes whether the socket took it and a reply notes the agent up; a failed exchange on a
// connection already open says nothing about the socket and leaves the sighting as it was.
TEST_F(SocketSightingTest, CallsNoteWhatTheyFound) {
  testing::TempDir dir;
  metrics::Metrics metrics("test");
  {
    auto client = NewAgentClient(Pool(dir.File("no-agent.sock")));
    client->CountInto(&metrics);
    ASSERT_FALSE(Call(*client).has_value());
    EXPECT_TRUE(Down(metrics.AgentSocketSeen()));
  }
  FakeAgent agent(FakeAgent::Answer("{}"));
  auto pool = Pool(agent.SocketPath());
  auto client = NewAgentClient(pool);
  client->CountInto(&metrics);
  ASSERT_TRUE(Call(*client).has_value());
  auto replied = metrics.AgentSocketSeen();
  ASSERT_TRUE(Up(replied));

  agent.SetRule(FakeAgent::Raw("not a reply\n"));
  ASSERT_FALSE(Call(*client).has_value());
  auto failed = metrics.AgentSocketSeen();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->when, replied->when);
  EXPECT_TRUE(failed->yes);
}

}  // namespace
}  // namespace verdane::agent
