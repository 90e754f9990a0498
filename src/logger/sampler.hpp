#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "logger/logger.hpp"

namespace verdane::logger {

// Thins out bursts of the same record: per level and per message text (32-bit FNV-1a of the
// final message, modulo 4096), the first `first` records of a window pass, then every
// `thereafter`-th. A window starts with the first record after the previous window ended and
// lasts `window`. Counters are lock-free and the table is allocated once.
class Sampler {
 public:
  Sampler(std::chrono::nanoseconds window, std::int64_t first, std::int64_t thereafter);

  // Counts the record and answers whether it passes.
  bool Check(Level level, std::string_view message, std::chrono::system_clock::time_point time);

 private:
  // Plain integers used through std::atomic_ref, so that the table can come zeroed from calloc:
  // its 448 KiB are then fresh pages that only a record's counter ever touches, instead of all
  // being written (and made resident) at start-up.
  struct Counter {
    std::int64_t windowEnd;  // nanoseconds since the epoch
    std::uint64_t count;
  };
  struct Free {
    void operator()(Counter* counters) const;
  };
  static constexpr std::size_t kCountersPerLevel = 4096;
  static constexpr int kLevels = 7;  // level values -1 .. 5

  std::chrono::nanoseconds window_;
  std::int64_t first_;
  std::int64_t thereafter_;
  std::unique_ptr<Counter[], Free> counters_;
  // Taken only to start a counter's window (once per window), so that records arriving together
  // at its start restart the count once and are each counted.
  std::mutex windowStart_;
};

}  // namespace verdane::logger
