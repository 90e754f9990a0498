#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "logger/logger.hpp"
#include "logger/sampler.hpp"

namespace verdane::logger {

// Passes to `inner` only the records that the sampler lets through; records `inner` does not
// take are dropped before they are counted.
class SamplingCore : public Core {
 public:
  SamplingCore(std::shared_ptr<Core> inner, std::chrono::nanoseconds window, std::int64_t first,
               std::int64_t thereafter);

  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  bool WantsStack(Level level) const override { return inner_->WantsStack(level); }
  void Write(const Entry& entry) override;
  Status Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<Core> inner_;
  Sampler sampler_;
};

}  // namespace verdane::logger
