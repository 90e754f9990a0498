#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <vector>

#include "logger/sentry/event.hpp"

namespace verdane::logger {

// The bridge's own breadcrumbs, apart from anything process-wide: the newest `capacity` records,
// oldest first. Shared by every thread that logs.
class BreadcrumbScope {
 public:
  explicit BreadcrumbScope(std::size_t capacity) : capacity_(capacity) {}

  void Add(sentry::Breadcrumb breadcrumb);
  std::vector<sentry::Breadcrumb> Snapshot() const;
  // Adds and copies in one step, so an event's own breadcrumb is the last it carries even while
  // other threads log.
  std::vector<sentry::Breadcrumb> AddAndSnapshot(sentry::Breadcrumb breadcrumb);

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::deque<sentry::Breadcrumb> breadcrumbs_;
};

}  // namespace verdane::logger
