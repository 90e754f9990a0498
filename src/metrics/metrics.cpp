#include "metrics/metrics.hpp"

#include <algorithm>
#include <thread>

namespace verdane::metrics {

namespace {

std::atomic<std::uint64_t> nextMetricsId{1};

// The block the calling thread used last, named by the registry's id, which is never reused the
// way an address may be.
struct LastBlock {
  std::uint64_t metrics = 0;
  ThreadCounters* counters = nullptr;
};
thread_local LastBlock lastBlock;

}  // namespace

struct Metrics::Block {
  explicit Block(std::thread::id thread) : owner(thread) {}
  ThreadCounters counters;
  const std::thread::id owner;
  Block* next = nullptr;  // set before the block is published, never changed afterwards
};

void ThreadCounters::CountRequest(Route route, unsigned status) {
  if (status < kFirstStatus || status > kLastStatus) return;
  requests[static_cast<std::size_t>(route)][status - kFirstStatus].Add(1);
}

void ThreadCounters::CountAgentExchange(AgentOutcome outcome, std::chrono::nanoseconds took) {
  agentExchanges[static_cast<std::size_t>(outcome)].Add(1);
  const auto bucket = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), took);
  agentLatencyBuckets[static_cast<std::size_t>(bucket - kLatencyBounds.begin())].Add(1);
  agentLatencySumNanos.Add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())));
}

Metrics::Metrics(std::string version)
    : id_(nextMetricsId.fetch_add(1, std::memory_order_relaxed)), version_(std::move(version)) {}

Metrics::~Metrics() {
  for (Block* block = blocks_.load(std::memory_order_acquire); block != nullptr;) {
    Block* next = block->next;
    delete block;
    block = next;
  }
}

ThreadCounters& Metrics::Local() {
  if (lastBlock.metrics == id_) return *lastBlock.counters;
  return Register();
}

ThreadCounters& Metrics::Register() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(registerMutex_);
  Block* found = nullptr;
  for (Block* block = blocks_.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    if (block->owner == self) found = block;
  }
  if (found == nullptr) {
    found = new Block(self);
    found->next = blocks_.load(std::memory_order_relaxed);
    blocks_.store(found, std::memory_order_release);
  }
  lastBlock = {id_, &found->counters};
  return found->counters;
}

void Metrics::CountSecretReload(bool succeeded, std::chrono::system_clock::time_point when) {
  if (!succeeded) {
    secretReloadsFailed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  secretReloadsSucceeded_.fetch_add(1, std::memory_order_relaxed);
  lastSecretReloadNanos_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

Snapshot Metrics::Collect() const {
  Snapshot out;
  out.version = version_;
  std::array<std::array<std::uint64_t, kLastStatus - kFirstStatus + 1>, kRouteCount> requests{};
  for (const Block* block = blocks_.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    const ThreadCounters& c = block->counters;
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
    out.agentConnectionsOpen += c.agentConnectionsOpen.Load();
    out.agentConnectionsIdle += c.agentConnectionsIdle.Load();
  }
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
  return out;
}

}  // namespace verdane::metrics
