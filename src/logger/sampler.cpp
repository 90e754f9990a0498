#include "logger/sampler.hpp"

#include <algorithm>

namespace verdane::logger {
namespace {

std::uint32_t Fnv1a32(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

Sampler::Sampler(std::chrono::nanoseconds window, std::int64_t first, std::int64_t thereafter)
    : window_(window),
      first_(first),
      thereafter_(thereafter),
      counters_(std::make_unique<std::array<Counter, kCountersPerLevel * kLevels>>()) {}

bool Sampler::Check(Level level, std::string_view message,
                    std::chrono::system_clock::time_point time) {
  // Levels off the scale share the nearest end's counters rather than reading past the table.
  const int row = std::clamp(static_cast<int>(level), -1, kLevels - 2) + 1;
  Counter& counter = (*counters_)[static_cast<std::size_t>(row) * kCountersPerLevel +
                                  Fnv1a32(message) % kCountersPerLevel];

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::uint64_t n = 0;
  std::int64_t windowEnd = counter.windowEnd.load();
  if (now < windowEnd) {
    n = counter.count.fetch_add(1) + 1;
  } else {
    counter.count.store(1);
    n = 1;
    // Whoever moves the window end first starts the window; the others count within it.
    if (!counter.windowEnd.compare_exchange_strong(windowEnd, now + window_.count())) {
      n = counter.count.fetch_add(1) + 1;
    }
  }

  const auto count = static_cast<std::int64_t>(n);
  if (count <= first_) return true;
  return thereafter_ > 0 && (count - first_) % thereafter_ == 0;
}

}  // namespace verdane::logger
