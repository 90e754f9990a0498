/*
 * Gives a logger a second branch: a tee hands records to the base logger's core and to a sampler
 * in front of the reporting bridge, so sampling thins the reports and leaves the base's own output
 * alone. AddSentryHandler builds over L, not S, so calling it again replaces the earlier bridge
 * instead of stacking a second one.
 */
#include "logger/sentry/sentry_logger.hpp"

#include "logger/sampling_core.hpp"
#include "logger/sentry/sentry_core.hpp"
#include "logger/sentry/tags.hpp"
#include "logger/setup.hpp"
#include "logger/tee_core.hpp"

namespace verdane::logger {

namespace {

constexpr std::chrono::nanoseconds kDefaultPeriod = std::chrono::minutes(10);
constexpr std::int64_t kDefaultFirstN = 100;
constexpr std::int64_t kDefaultThereafter = 100;

}  // namespace

Result<std::shared_ptr<Logger>> modifyToSentryLogger(const Logger& base,
                                                     std::shared_ptr<sentry::Client> client,
                                                     std::chrono::nanoseconds period,
                                                     std::int64_t firstN, std::int64_t thereafter) {
  SentryCoreSettings settings;
  settings.tags = LoadSentryTags(GetErrorReportingSettings().TagsPath);
  // Runs after the load, because a "component" member in the tags file must lose to this value.
  settings.tags.insert_or_assign("component", "system");
  auto bridge = SentryCore::New(std::move(settings), std::move(client));
  if (!bridge) return Fail(bridge.error());

  // The three values fall back independently: period 0, firstN 5 and thereafter 0 give 10 minutes,
  // 5 and 100.
  auto sampled = std::make_shared<SamplingCore>(
      std::move(*bridge), period > std::chrono::nanoseconds::zero() ? period : kDefaultPeriod,
      firstN > 0 ? firstN : kDefaultFirstN, thereafter > 0 ? thereafter : kDefaultThereafter);
  return std::make_shared<Logger>(std::make_shared<TeeCore>(
      std::vector<std::shared_ptr<Core>>{base.core(), std::move(sampled)}));
}

Status AddSentryHandler(std::shared_ptr<sentry::Client> client) {
  const ErrorReportingSettings settings = GetErrorReportingSettings();
  auto logger = modifyToSentryLogger(L(), std::move(client), settings.SamplePeriod, settings.FirstN,
                                     settings.Thereafter);
  if (!logger) return Fail(logger.error());
  ReplaceS(std::move(*logger));
  return {};
}

}  // namespace verdane::logger
