/*
 * Puts a sampler in front of another core, which still decides on levels and stacks and does the
 * writing.
 */
#include "logger/sampling_core.hpp"

namespace verdane::logger {

SamplingCore::SamplingCore(std::shared_ptr<Core> inner, std::chrono::nanoseconds window,
                           std::int64_t first, std::int64_t thereafter)
    : inner_(std::move(inner)), sampler_(window, first, thereafter) {}

void SamplingCore::Write(const Entry& entry) {
  if (!inner_->Enabled(entry.level)) return;
  // Check also counts the record, so it must run exactly once for each.
  if (!sampler_.Check(entry.level, entry.message, entry.time)) return;
  inner_->Write(entry);
}

}  // namespace verdane::logger
