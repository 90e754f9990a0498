#pragma once

#include <atomic>
#include <cstdint>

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

}  // namespace verdane::metrics
