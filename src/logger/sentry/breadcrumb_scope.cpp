/*
 * Keeps a bounded queue of breadcrumbs: writers append at the back and trim from the front under
 * the exclusive lock, while Snapshot copies under a shared lock, so concurrent readers do not
 * block one another.
 */
#include "logger/sentry/breadcrumb_scope.hpp"

#include <mutex>

namespace verdane::logger {

void BreadcrumbScope::Add(sentry::Breadcrumb breadcrumb) {
  std::unique_lock lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > capacity_) breadcrumbs_.pop_front();
}

std::vector<sentry::Breadcrumb> BreadcrumbScope::Snapshot() const {
  std::shared_lock lock(mutex_);
  return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

std::vector<sentry::Breadcrumb> BreadcrumbScope::AddAndSnapshot(sentry::Breadcrumb breadcrumb) {
  std::unique_lock lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > capacity_) breadcrumbs_.pop_front();
  return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

}  // namespace verdane::logger
