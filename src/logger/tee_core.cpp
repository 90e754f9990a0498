/*
 * Joins several cores into one: a level is enabled, or wants a stack, as soon as one core says so.
 */
#include "logger/tee_core.hpp"

#include <algorithm>

namespace verdane::logger {

bool TeeCore::Enabled(Level level) const {
  return std::ranges::any_of(cores_, [level](const auto& core) { return core->Enabled(level); });
}

bool TeeCore::WantsStack(Level level) const {
  return std::ranges::any_of(cores_, [level](const auto& core) { return core->WantsStack(level); });
}

void TeeCore::Write(const Entry& entry) {
  for (const auto& core : cores_) {
    // Asked again per core, since TeeCore::Enabled only tells that at least one takes the level.
    if (core->Enabled(entry.level)) core->Write(entry);
  }
}

Status TeeCore::Sync() {
  Status result;
  for (const auto& core : cores_) {
    if (auto synced = core->Sync(); !synced) result = synced;
  }
  return result;
}

}  // namespace verdane::logger
