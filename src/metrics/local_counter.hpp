#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace verdane::metrics {

// A value written by one thread only and read by any. The write is a relaxed load and store, not
// a read-modify-write: nothing else writes it, so no update is lost, and no locked instruction
// or shared cache line slows the writer. A reader sees some recent value, which is all a scrape
// asks for.
template <class T>
class LocalValue {
 public:
  void Add(T delta) {
    value_.store(value_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
  T Load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{0};
};

// Only ever grows.
using LocalCounter = LocalValue<std::uint64_t>;
// Goes up and down; one thread's share may be negative (a connection dialled on one thread and
// closed on another), only the sum over threads means something.
using LocalGauge = LocalValue<std::int64_t>;

// A yes-or-no fact and when it was seen, as one thread last saw it; read by any. Kept in one
// word (the steady clock's nanoseconds, a bit saying a fact is there, the fact), so that a reader
// never pairs the time of one sighting with the answer of another.
class LocalSighting {
 public:
  struct Seen {
    bool yes;
    std::chrono::steady_clock::time_point when;
  };

  void Set(bool yes, std::chrono::steady_clock::time_point when) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    value_.store((static_cast<std::uint64_t>(nanos.count()) << 2) | kPresent | (yes ? 1u : 0u),
                 std::memory_order_relaxed);
  }
  std::optional<Seen> Load() const {
    const std::uint64_t packed = value_.load(std::memory_order_relaxed);
    if ((packed & kPresent) == 0) return std::nullopt;
    const auto nanos = std::chrono::nanoseconds(static_cast<std::int64_t>(packed >> 2));
    return Seen{(packed & 1u) != 0,
                std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(nanos))};
  }

 private:
  static constexpr std::uint64_t kPresent = 2;
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace verdane::metrics
