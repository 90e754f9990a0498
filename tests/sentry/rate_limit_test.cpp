#include <gtest/gtest.h>

#include <optional>

#include "logger/sentry/rate_limit.hpp"

namespace verdane::sentry {
namespace {

using std::chrono::seconds;

struct Case {
  long status;
  const char* retryAfter;
  const char* rateLimits;
  std::optional<seconds> expected;
};

// Error events are held back exactly when the service says so for them.
TEST(RateLimitTest, HoldsBackOnlyWhatTheServiceAsksFor) {
  const Case cases[] = {
      {200, "", "", std::nullopt},
      {500, "30", "", std::nullopt},
      {429, "30", "", seconds(30)},
      {429, "", "", seconds(60)},
      {429, "soon", "", seconds(60)},
      {429, "1.2", "", seconds(2)},
      {429, "999999999", "", seconds(86400)},
      // The rate-limit header wins over Retry-After and applies whatever the status.
      {429, "30", "120:error:organization", seconds(120)},
      {200, "", "120::organization", seconds(120)},
      {200, "", "120:transaction:project, 30:default;error:key", seconds(30)},
      {200, "", "120:transaction:project", std::nullopt},
      {429, "30", "120:transaction:project", std::nullopt},
      {200, "", "60:error:org, 90:error:key", seconds(90)},
      {200, "", "garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.status << " [" << c.retryAfter << "] [" << c.rateLimits << "]");
    EXPECT_EQ(RetryDelay(c.status, c.retryAfter, c.rateLimits), c.expected);
  }
}

}  // namespace
}  // namespace verdane::sentry
