// What a scrape shows for what was counted: sums over threads, cumulative histogram buckets with
// inclusive bounds, quoting of the one label that comes from outside the code.

#include "metrics/exposition.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"

namespace verdane::metrics {
namespace {

using namespace std::chrono_literals;

// Whether `text` holds `line` as a whole line.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// An exchange lands in the first bucket whose bound it does not exceed; the bounds are
// inclusive, and what exceeds the last bound is counted under +Inf only.
TEST(ExpositionTest, LatencyBucketsAreCumulativeWithInclusiveBounds) {
  struct Case {
    std::chrono::nanoseconds took;
    std::vector<std::string> lines;  // bucket lines that must be there after this one exchange
  };
  const Case cases[] = {
      {0ns, {R"(_bucket{le="0.0005"} 1)", R"(_bucket{le="+Inf"} 1)"}},
      {500us, {R"(_bucket{le="0.0005"} 1)", R"(_bucket{le="0.001"} 1)"}},
      {501us, {R"(_bucket{le="0.0005"} 0)", R"(_bucket{le="0.001"} 1)"}},
      {2500us, {R"(_bucket{le="0.001"} 0)", R"(_bucket{le="0.0025"} 1)"}},
      {60s, {R"(_bucket{le="30"} 0)", R"(_bucket{le="60"} 1)", R"(_bucket{le="+Inf"} 1)"}},
      {61s, {R"(_bucket{le="60"} 0)", R"(_bucket{le="+Inf"} 1)", "_sum 61", "_count 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.took.count());
    Metrics metrics("v");
    metrics.Local().CountAgentExchange(AgentOutcome::Success, c.took);
    std::string text = Render(metrics.Collect());
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(HasLine(text, "verdane_proxy_agent_exchange_duration_seconds" + line))
          << line << "\n"
          << text;
    }
  }
}

// Several exchanges: every bucket counts those at or below its bound, the sum is in seconds.
TEST(ExpositionTest, HistogramSumsAndCountsEveryExchange) {
  Metrics metrics("v");
  const std::chrono::nanoseconds takes[] = {300us, 700us, 700us, 4s};
  for (auto took : takes) {
    metrics.Local().CountAgentExchange(AgentOutcome::Success, took);
  }
  metrics.Local().CountAgentExchange(AgentOutcome::ExchangeFailed, 20ms);
  std::string text = Render(metrics.Collect());
  const char* expected[] = {
      R"(verdane_proxy_agent_exchange_duration_seconds_bucket{le="0.0005"} 1)",
      R"(verdane_proxy_agent_exchange_duration_seconds_bucket{le="0.001"} 3)",
      R"(verdane_proxy_agent_exchange_duration_seconds_bucket{le="0.025"} 4)",
      R"(verdane_proxy_agent_exchange_duration_seconds_bucket{le="2.5"} 4)",
      R"(verdane_proxy_agent_exchange_duration_seconds_bucket{le="5"} 5)",
      R"(verdane_proxy_agent_exchange_duration_seconds_bucket{le="+Inf"} 5)",
      "verdane_proxy_agent_exchange_duration_seconds_sum 4.0217",
      "verdane_proxy_agent_exchange_duration_seconds_count 5",
      R"(verdane_proxy_agent_exchanges_total{outcome="success"} 4)",
      R"(verdane_proxy_agent_exchanges_total{outcome="exchange_failed"} 1)",
      R"(verdane_proxy_agent_exchanges_total{outcome="connect_failed"} 0)",
  };
  for (const char* line : expected) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

// The version comes from the build and is written as a quoted label value.
TEST(ExpositionTest, BuildVersionIsQuotedAsALabelValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.4.2", R"(verdane_proxy_build_info{version="1.4.2"} 1)"},
      {"", R"(verdane_proxy_build_info{version=""} 1)"},
      {"a\"b", R"(verdane_proxy_build_info{version="a\"b"} 1)"},
      {"a\\b", R"(verdane_proxy_build_info{version="a\\b"} 1)"},
      {"a\nb", R"(verdane_proxy_build_info{version="a\nb"} 1)"},
  };
  for (auto [version, line] : cases) {
    EXPECT_TRUE(HasLine(Render(Metrics(version).Collect()), line)) << line;
  }
}

// Counters of every thread are added up; a request pair never seen writes no line; a gauge whose
// threads' shares add up to less than zero (a moment's skew) shows zero.
TEST(ExpositionTest, ThreadsAreAddedUp) {
  Metrics metrics("v");
  auto work = [&metrics] {
    ThreadCounters& own = metrics.Local();
    own.CountRequest(Route::Rpc, 200);
    own.CountRequest(Route::Other, 404);
    own.refusals[static_cast<std::size_t>(Refusal::Expired)].Add(1);
    own.agentConnectionsOpen.Add(-1);
  };
  std::thread first(work);
  std::thread second(work);
  first.join();
  second.join();
  metrics.Local().CountRequest(Route::Rpc, 200);
  metrics.Local().CountRequest(Route::Health, 1000);  // outside every status: not counted

  Snapshot snapshot = metrics.Collect();
  EXPECT_EQ(snapshot.requests,
            (std::vector<RequestCount>{{Route::Rpc, 200, 3}, {Route::Other, 404, 2}}));
  std::string text = Render(snapshot);
  const char* expected[] = {
      R"(verdane_proxy_http_requests_total{route="/api/v1/rpc",status="200"} 3)",
      R"(verdane_proxy_http_requests_total{route="other",status="404"} 2)",
      R"(verdane_proxy_refusals_total{reason="expired"} 2)",
      R"(verdane_proxy_refusals_total{reason="no_or_bad_token"} 0)",
      "verdane_proxy_agent_connections_open 0",
      "verdane_proxy_secret_last_reload_success_timestamp_seconds 0",
  };
  for (const char* line : expected) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  EXPECT_EQ(text.find("route=\"/health\""), std::string::npos) << text;
}

// A scrape reads while the I/O threads count: every count made before the threads finish is
// there, and the reads race no write (the thread sanitizer run checks the second half).
TEST(ExpositionTest, ScrapesWhileThreadsCount) {
  Metrics metrics("v");
  constexpr int kPerThread = 20000;
  auto work = [&metrics] {
    for (int i = 0; i < kPerThread; ++i) {
      ThreadCounters& own = metrics.Local();
      own.requestsInFlight.Add(1);
      own.CountRequest(Route::Token, 200);
      own.requestsInFlight.Add(-1);
    }
  };
  std::thread first(work);
  std::thread second(work);
  std::uint64_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    Snapshot snapshot = metrics.Collect();
    std::uint64_t now = snapshot.requests.empty() ? 0 : snapshot.requests.front().count;
    EXPECT_GE(now, seen);
    EXPECT_GE(snapshot.requestsInFlight, 0);
    EXPECT_LE(snapshot.requestsInFlight, 2);
    seen = now;
  }
  first.join();
  second.join();
  Snapshot last = metrics.Collect();
  ASSERT_EQ(last.requests.size(), 1u);
  EXPECT_EQ(last.requests.front().count, 2u * kPerThread);
  EXPECT_EQ(last.requestsInFlight, 0);
}

// Secret loads are counted by result; the time is that of the last success, in seconds.
TEST(ExpositionTest, SecretReloadsKeepTheLastSuccessTime) {
  Metrics metrics("v");
  const auto at = std::chrono::system_clock::time_point(1765900000s + 250ms);
  metrics.CountSecretReload(/*succeeded=*/true, at);
  metrics.CountSecretReload(/*succeeded=*/false, at + 10s);
  metrics.CountSecretReload(/*succeeded=*/false, at + 20s);
  std::string text = Render(metrics.Collect());
  const char* expected[] = {
      R"(verdane_proxy_secret_reloads_total{result="success"} 1)",
      R"(verdane_proxy_secret_reloads_total{result="failure"} 2)",
      "verdane_proxy_secret_last_reload_success_timestamp_seconds 1765900000.25",
  };
  for (const char* line : expected) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

}  // namespace
}  // namespace verdane::metrics
