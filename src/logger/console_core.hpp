#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "logger/line_format.hpp"
#include "logger/logger.hpp"
#include "logger/sink.hpp"

namespace verdane::logger {

// Writes records at or above its level as console lines to its outputs, one after the other
// under one lock. A failed write is reported on the error outputs and the other outputs still
// get the line; records above the error level are followed by a flush of every output.
class ConsoleCore : public Core {
 public:
  // In debug mode lines carry the caller, and records at warn and above carry their stack.
  ConsoleCore(Level level, bool debugMode, std::vector<std::shared_ptr<Sink>> outputs,
              std::vector<std::shared_ptr<Sink>> errorOutputs);

  bool Enabled(Level level) const override { return level >= level_; }
  bool WantsStack(Level level) const override {
    return debugMode_ && level >= Level::Warn && Enabled(level);
  }
  void Write(const Entry& entry) override;
  // Flushes every output; the failure names every output that failed.
  Status Sync() override;

 private:
  Status SyncLocked();

  Level level_;
  bool debugMode_;
  LineOptions options_;
  std::vector<std::shared_ptr<Sink>> outputs_;
  std::vector<std::shared_ptr<Sink>> errorOutputs_;
  std::mutex mutex_;
};

}  // namespace verdane::logger
