#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/local_counter.hpp"
#include "runtime/per_thread.hpp"

namespace verdane::metrics {

// What a request is counted under: the routed paths, and everything else as one.
enum class Route : std::uint8_t { Health, Token, Rpc, Other };
inline constexpr std::size_t kRouteCount = 4;

// Why a caller was refused before its call reached the agent.
enum class Refusal : std::uint8_t {
  NoOrBadToken,
  Expired,
  UnexpectedCall,
  InvalidParams,
  TooLarge,
  BadApiKey,
};
inline constexpr std::size_t kRefusalCount = 6;

// How an exchange with the agent ended.
enum class AgentOutcome : std::uint8_t {
  Success,         // a reply line was read
  ConnectFailed,   // no connection could be had
  ExchangeFailed,  // writing, reading or decoding the reply failed, or it took too long
  Cancelled,       // the caller went away before a connection was in hand
  Closed,          // the daemon is shutting down
};
inline constexpr std::size_t kAgentOutcomeCount = 5;

// Upper bounds of the agent latency buckets: from a fraction of a millisecond (a local agent
// answering at once) to the 60-second exchange limit. The last bucket, +Inf, is implicit.
inline constexpr std::array<std::chrono::nanoseconds, 16> kLatencyBounds = {
    std::chrono::microseconds(500), std::chrono::milliseconds(1),   std::chrono::microseconds(2500),
    std::chrono::milliseconds(5),   std::chrono::milliseconds(10),  std::chrono::milliseconds(25),
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(250),
    std::chrono::milliseconds(500), std::chrono::seconds(1),        std::chrono::milliseconds(2500),
    std::chrono::seconds(5),        std::chrono::seconds(10),       std::chrono::seconds(30),
    std::chrono::seconds(60)};
inline constexpr std::size_t kLatencyBucketCount = kLatencyBounds.size() + 1;

// HTTP statuses are counted in a flat table; the daemon sends none outside it.
inline constexpr unsigned kFirstStatus = 100;
inline constexpr unsigned kLastStatus = 599;

// One thread's counters. Only that thread writes them; a scrape reads every thread's and adds
// them up. A block of its own cache lines, so that threads never write to a line another reads.
struct alignas(64) ThreadCounters {
  void CountRequest(Route route, unsigned status);
  void CountAgentExchange(AgentOutcome outcome, std::chrono::nanoseconds took);

  std::array<std::array<LocalCounter, kLastStatus - kFirstStatus + 1>, kRouteCount> requests;
  LocalGauge requestsInFlight;
  std::array<LocalCounter, kRefusalCount> refusals;
  std::array<LocalCounter, kAgentOutcomeCount> agentExchanges;
  std::array<LocalCounter, kLatencyBucketCount> agentLatencyBuckets;  // not cumulative
  LocalCounter agentLatencySumNanos;
  LocalGauge agentConnectionsOpen;
  LocalGauge agentConnectionsIdle;
  // Whether the agent's socket took a connection, as this thread last found out: by a dial, a
  // reply, or (on the thread that probes) a probe.
  LocalSighting agentSocket;
};

// Figures the access log keeps itself, read at each scrape.
struct AccessLogCounts {
  std::uint64_t droppedLines = 0;
  std::uint64_t failedWrites = 0;
};

struct RequestCount {
  Route route;
  unsigned status;
  std::uint64_t count;
  bool operator==(const RequestCount&) const = default;
};

// Every thread's counters added up, at one scrape.
struct Snapshot {
  std::string version;
  std::vector<RequestCount> requests;  // only those seen, by route then status
  std::int64_t requestsInFlight = 0;
  std::array<std::uint64_t, kRefusalCount> refusals{};
  std::array<std::uint64_t, kAgentOutcomeCount> agentExchanges{};
  std::array<std::uint64_t, kLatencyBucketCount> agentLatencyBuckets{};  // not cumulative
  std::uint64_t agentLatencySumNanos = 0;
  std::int64_t agentConnectionsOpen = 0;
  std::int64_t agentConnectionsIdle = 0;
  std::uint64_t secretReloadsSucceeded = 0;
  std::uint64_t secretReloadsFailed = 0;
  // Since the epoch; zero while no reload has succeeded.
  std::chrono::nanoseconds lastSecretReload{0};
  // Whether the agent's socket took a connection when last tried; unset before the first try.
  std::optional<bool> agentSocketUp;
  // Now less the modification time of the current secret file; unset when no file is tracked or
  // it cannot be stat'ed.
  std::optional<std::chrono::nanoseconds> secretFileAge;
  // Unset without an access log.
  std::optional<AccessLogCounts> accessLog;
};

// The daemon's counters, made only when metrics are asked for: without them no counting code
// runs at all. Threads get their block on first use, the way the agent pool gives out its stores.
class Metrics {
 public:
  explicit Metrics(std::string version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The calling thread's counters.
  ThreadCounters& Local() { return counters_.Local(); }

  // Secret reloads happen on the secret store's own thread, rarely: plain shared atomics.
  void CountSecretReload(bool succeeded, std::chrono::system_clock::time_point when);

  // The file whose age each scrape shows (the current secret's), looked at anew every time.
  // Set before serving.
  void TrackSecretFile(std::string path) { secretFile_ = std::move(path); }

  // Where each scrape reads the access log's counters from. Set once before serving, and only
  // when there is an access log: without it no such counters are shown.
  void ReadAccessLogFrom(std::function<AccessLogCounts()> read) {
    readAccessLog_ = std::move(read);
  }

  // The latest sighting of the agent's socket on any thread; none before the first.
  std::optional<LocalSighting::Seen> AgentSocketSeen() const;

  Snapshot Collect() const;

 private:
  const std::string version_;
  runtime::PerThread<ThreadCounters> counters_;
  std::atomic<std::uint64_t> secretReloadsSucceeded_{0};
  std::atomic<std::uint64_t> secretReloadsFailed_{0};
  std::atomic<std::int64_t> lastSecretReloadNanos_{0};
  std::string secretFile_;
  std::function<AccessLogCounts()> readAccessLog_;
};

}  // namespace verdane::metrics
