#include "logger/sampler.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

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

static_assert(alignof(std::int64_t) >= std::atomic_ref<std::int64_t>::required_alignment &&
              alignof(std::uint64_t) >= std::atomic_ref<std::uint64_t>::required_alignment);

Sampler::Sampler(std::chrono::nanoseconds window, std::int64_t first, std::int64_t thereafter)
    : window_(window),
      first_(first),
      thereafter_(thereafter),
      counters_(static_cast<Counter*>(std::calloc(kCountersPerLevel * kLevels, sizeof(Counter)))) {
  if (!counters_) throw std::bad_alloc();
}

void Sampler::Free::operator()(Counter* counters) const {
  std::free(counters);
}

bool Sampler::Check(Level level, std::string_view message,
                    std::chrono::system_clock::time_point time) {
  // Levels off the scale share the nearest end's counters rather than reading past the table.
  const int row = std::clamp(static_cast<int>(level), -1, kLevels - 2) + 1;
  Counter& slot = counters_[static_cast<std::size_t>(row) * kCountersPerLevel +
                            Fnv1a32(message) % kCountersPerLevel];
  std::atomic_ref<std::int64_t> windowEndOf(slot.windowEnd);
  std::atomic_ref<std::uint64_t> countOf(slot.count);

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::uint64_t n = 0;
  std::int64_t windowEnd = windowEndOf.load();
  if (now < windowEnd) {
    n = countOf.fetch_add(1) + 1;
  } else {
    // The count restarts before the new window end is published, so a record that sees the new
    // window also sees its restarted count; the others that waited count within it.
    std::lock_guard lock(windowStart_);
    if (now < windowEndOf.load()) {
      n = countOf.fetch_add(1) + 1;
    } else {
      countOf.store(1);
      windowEndOf.store(now + window_.count());
      n = 1;
    }
  }

  const auto count = static_cast<std::int64_t>(n);
  if (count <= first_) return true;
  return thereafter_ > 0 && (count - first_) % thereafter_ == 0;
}

}  // namespace verdane::logger
