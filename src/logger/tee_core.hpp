#pragma once

#include <memory>
#include <vector>

#include "logger/logger.hpp"

namespace verdane::logger {

// Offers each record to every one of its Cores; each decides by itself whether to take it.
class TeeCore : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}

  bool Enabled(Level level) const override;
  bool WantsStack(Level level) const override;
  void Write(const Entry& entry) override;
  // Flushes every Core; returns the last failure.
  Status Sync() override;

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

}  // namespace verdane::logger
