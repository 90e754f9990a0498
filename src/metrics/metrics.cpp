/*
 * Counts on the hot path go into the calling thread's own block, and a scrape adds the blocks up.
 * The two Count methods of ThreadCounters turn an event into an array index and bump that cell.
 * Collect walks the blocks through ForEach, then adds what is kept once per registry: reload
 * atomics, the secret file's age and the access log's figures. Threads may go on counting during
 * the walk, so a Snapshot is not a single instant across them.
 */
#include "metrics/metrics.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace verdane::metrics {

static_assert(sizeof(ThreadCounters) <= runtime::kCounterBlockBytes,
              "the per-thread budget counts a counter block at most this large");

void ThreadCounters::CountRequest(Route route, unsigned status) {
  // The row has 500 cells, for 100 to 599. Without this check a status of 99 would wrap in the
  // unsigned subtraction and index far outside it.
  if (status < kFirstStatus || status > kLastStatus) return;
  requests[static_cast<std::size_t>(route)][status - kFirstStatus].Add(1);
}

void ThreadCounters::CountAgentExchange(AgentOutcome outcome, std::chrono::nanoseconds took) {
  agentExchanges[static_cast<std::size_t>(outcome)].Add(1);
  // Bounds are inclusive: exactly 1 ms lands in bucket 1, 1.2 ms in bucket 2 (up to 2.5 ms), and
  // anything over 60 s gives end(), index 16, the +Inf bucket.
  const auto bucket = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), took);
  agentLatencyBuckets[static_cast<std::size_t>(bucket - kLatencyBounds.begin())].Add(1);
  // A negative duration would become a huge number in the unsigned cast, so it adds zero.
  agentLatencySumNanos.Add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())));
}

Metrics::Metrics(std::string version) : version_(std::move(version)) {}

Metrics::~Metrics() = default;

void Metrics::CountSecretReload(bool succeeded, std::chrono::system_clock::time_point when) {
  if (!succeeded) {
    // The stored time stays as it was, so it still tells of the last success.
    secretReloadsFailed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  secretReloadsSucceeded_.fetch_add(1, std::memory_order_relaxed);
  lastSecretReloadNanos_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

namespace {

// Now less the file's modification time, or none when it cannot be stat'ed. A time ahead of the
// clock (a file copied from a host whose clock runs ahead) counts as just changed.
std::optional<std::chrono::nanoseconds> AgeOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto modified =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::max(std::chrono::nanoseconds(0), now - modified);
}

}  // namespace

std::optional<LocalSighting::Seen> Metrics::AgentSocketSeen() const {
  std::optional<LocalSighting::Seen> latest;
  counters_.ForEach([&latest](const ThreadCounters& c) {
    auto seen = c.agentSocket.Load();
    if (seen && (!latest || seen->when > latest->when)) latest = seen;
  });
  return latest;
}

Snapshot Metrics::Collect() const {
  Snapshot out;
  out.version = version_;
  // Summed densely first, so that one route and status counted on several threads yields one
  // entry.
  std::array<std::array<std::uint64_t, kLastStatus - kFirstStatus + 1>, kRouteCount> requests{};
  counters_.ForEach([&out, &requests](const ThreadCounters& c) {
    for (std::size_t r = 0; r < kRouteCount; ++r) {
      for (std::size_t s = 0; s < requests[r].size(); ++s)
        requests[r][s] += c.requests[r][s].Load();
    }
    out.requestsInFlight += c.requestsInFlight.Load();
    for (std::size_t i = 0; i < kRefusalCount; ++i) out.refusals[i] += c.refusals[i].Load();
    for (std::size_t i = 0; i < kAgentOutcomeCount; ++i) {
      out.agentExchanges[i] += c.agentExchanges[i].Load();
    }
    for (std::size_t i = 0; i < kLatencyBucketCount; ++i) {
      out.agentLatencyBuckets[i] += c.agentLatencyBuckets[i].Load();
    }
    out.agentLatencySumNanos += c.agentLatencySumNanos.Load();
    // Only the sum means something: a connection opened on one thread and closed on another can
    // leave +1 and -1.
    out.agentConnectionsOpen += c.agentConnectionsOpen.Load();
    out.agentConnectionsIdle += c.agentConnectionsIdle.Load();
  });
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    for (std::size_t s = 0; s < requests[r].size(); ++s) {
      if (requests[r][s] == 0) continue;
      out.requests.push_back(RequestCount{static_cast<Route>(r),
                                          static_cast<unsigned>(s) + kFirstStatus, requests[r][s]});
    }
  }
  out.secretReloadsSucceeded = secretReloadsSucceeded_.load(std::memory_order_relaxed);
  out.secretReloadsFailed = secretReloadsFailed_.load(std::memory_order_relaxed);
  out.lastSecretReload =
      std::chrono::nanoseconds(lastSecretReloadNanos_.load(std::memory_order_relaxed));
  if (auto seen = AgentSocketSeen()) out.agentSocketUp = seen->yes;
  out.secretFileAge = AgeOf(secretFile_);
  // Calling an empty std::function would throw.
  if (readAccessLog_) out.accessLog = readAccessLog_();
  return out;
}

}  // namespace verdane::metrics
