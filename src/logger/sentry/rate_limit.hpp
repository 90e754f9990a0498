#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace verdane::sentry {

// How long the service asked us to hold back error events, from one response: the
// X-Sentry-Rate-Limits header when present (categories "error" and "default", or all), else
// Retry-After on a 429 (60 seconds when missing or unreadable). Nothing when no limit applies.
std::optional<std::chrono::seconds> RetryDelay(long status, std::string_view retryAfter,
                                               std::string_view rateLimits);

}  // namespace verdane::sentry
