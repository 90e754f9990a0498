#pragma once

#include <mutex>
#include <vector>

#include "logger/logger.hpp"

namespace verdane::sentrytest {

// A logger output that keeps what it is given, from `level` up.
class RecordingCore : public logger::Core {
 public:
  explicit RecordingCore(logger::Level level) : level_(level) {}

  bool Enabled(logger::Level level) const override { return level >= level_; }
  void Write(const logger::Entry& entry) override {
    if (!Enabled(entry.level)) return;
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  Status Sync() override { return {}; }

  std::vector<logger::Entry> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  logger::Level level_;
  std::mutex mutex_;
  std::vector<logger::Entry> entries_;
};

}  // namespace verdane::sentrytest
