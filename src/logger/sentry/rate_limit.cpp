/*
 * Turns the rate-limit headers of one reply into a wait time for error events. RetryDelay splits
 * the rate-limit header at commas, takes each limit's seconds from before the first colon and its
 * categories from before the second, and keeps the longest delay that covers errors. Retry-After
 * counts only when that header is blank.
 */
#include "logger/sentry/rate_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace verdane::sentry {

namespace {

constexpr std::chrono::seconds kDefaultDelay{60};
// A service that asks for more than a day is treated as asking for a day, so that a garbled
// header cannot silence reporting for the life of the process.
constexpr std::chrono::seconds kMaxDelay{24 * 60 * 60};

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Seconds as the service writes them, whole or with a fraction; rounds up.
std::optional<std::chrono::seconds> ParseSeconds(std::string_view text) {
  text = Trim(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The form !(value >= 0) also turns away NaN, which from_chars accepts and which fails every
  // ordered comparison.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !(value >= 0)) {
    return std::nullopt;
  }
  // Capping before the cast keeps it in range even for infinity; 1.2 becomes 2 and 100000 becomes
  // 86400.
  const double capped = std::min(std::ceil(value), static_cast<double>(kMaxDelay.count()));
  return std::chrono::seconds(static_cast<std::int64_t>(capped));
}

bool CoversErrors(std::string_view categories) {
  // A limit that lists no categories applies to all of them.
  if (Trim(categories).empty()) return true;
  while (!categories.empty()) {
    const auto semi = categories.find(';');
    const std::string_view category = Trim(categories.substr(0, semi));
    if (category == "error" || category == "default") return true;
    if (semi == std::string_view::npos) break;
    categories.remove_prefix(semi + 1);
  }
  return false;
}

}  // namespace

std::optional<std::chrono::seconds> RetryDelay(long status, std::string_view retryAfter,
                                               std::string_view rateLimits) {
  if (!Trim(rateLimits).empty()) {
    std::optional<std::chrono::seconds> longest;
    while (!rateLimits.empty()) {
      const auto comma = rateLimits.find(',');
      const std::string_view limit = rateLimits.substr(0, comma);
      const auto colon = limit.find(':');
      const auto delay = ParseSeconds(limit.substr(0, colon));
      const std::string_view categories =
          colon == std::string_view::npos ? std::string_view{} : limit.substr(colon + 1);
      const std::string_view ownCategories = categories.substr(0, categories.find(':'));
      // From "60:transaction, 10:error;session:org" only the second limit counts and gives 10; a
      // limit with an unreadable delay is skipped.
      if (delay && CoversErrors(ownCategories)) {
        longest = std::max(longest.value_or(std::chrono::seconds{0}), *delay);
      }
      if (comma == std::string_view::npos) break;
      rateLimits.remove_prefix(comma + 1);
    }
    // Stays empty when no limit covers errors, even on a 429: the header outranks Retry-After.
    return longest;
  }
  if (status == 429) return ParseSeconds(retryAfter).value_or(kDefaultDelay);
  return std::nullopt;
}

}  // namespace verdane::sentry
