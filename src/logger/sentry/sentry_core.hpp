#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "errors/error.hpp"
#include "logger/logger.hpp"
#include "logger/sentry/breadcrumb_scope.hpp"
#include "logger/sentry/client.hpp"
#include "logger/sentry/tags.hpp"

namespace verdane::logger {

struct SentryCoreSettings {
  SentryTags tags;
  Level eventLevel = Level::Error;
  Level breadcrumbLevel = Level::Info;
  std::size_t maxBreadcrumbs = 100;
  std::chrono::milliseconds flushTimeout{5000};
  bool stacktraces = true;
};

// Sentry's name for a logger level: "info", "warning", "error", and "fatal" above error.
std::string SentryLevel(Level level);

// The reporting bridge: records from the breadcrumb level up become breadcrumbs of its own
// scope, records from the event level up become events carrying the tags, the record's fields
// and the latest breadcrumbs. After a record above error it waits, bounded, for delivery, since
// the process is about to end.
class SentryCore final : public Core {
 public:
  // Refuses a breadcrumb level above the event level, and a missing client.
  static Result<std::shared_ptr<SentryCore>> New(SentryCoreSettings settings,
                                                 std::shared_ptr<sentry::Client> client);

  bool Enabled(Level level) const override;
  bool WantsStack(Level level) const override;
  void Write(const Entry& entry) override;
  // Waits at most the flush time-out for queued events.
  Status Sync() override;

 private:
  SentryCore(SentryCoreSettings settings, std::shared_ptr<sentry::Client> client);

  const SentryCoreSettings settings_;
  const std::shared_ptr<sentry::Client> client_;
  BreadcrumbScope scope_;
  // Set once a record above error has had its bounded wait; the flush that the logger does
  // before ending the process then does not wait a second time.
  std::atomic<bool> endingFlushDone_{false};
};

}  // namespace verdane::logger
