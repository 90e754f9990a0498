#include "config/config.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace verdane::config {

namespace {

#ifndef VERDANE_BUILTIN_SENTRY_DSN
#define VERDANE_BUILTIN_SENTRY_DSN ""
#endif

// A variable set to the empty text counts as unset.
std::optional<std::string_view> NonEmpty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

void TakeText(const char* name, std::string& field) {
  if (auto value = NonEmpty(name)) field = *value;
}

void TakePositive(const char* name, std::int64_t& field) {
  auto value = NonEmpty(name);
  if (!value) return;
  auto parsed = ParseInteger(*value);
  if (parsed && *parsed > 0) field = *parsed;
}

constexpr std::int64_t kMaxIOThreads = 1024;

// The CPUs in the process's affinity mask (a container's CPU set, a `taskset`), at least one.
std::int64_t CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::vector<std::string> SplitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    auto comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would accept neither sign here, so the digits alone are parsed as unsigned and
  // the sign applied afterwards; this keeps -9223372036854775808 in range.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

logger::Level Config::GetLogLevel() const {
  if (LogLevel == "warn") return logger::Level::Warn;
  if (LogLevel == "error") return logger::Level::Error;
  return logger::Level::Info;
}

Config LoadConfig() {
  Config cfg;
  cfg.SentryDSN = VERDANE_BUILTIN_SENTRY_DSN;

  TakeText("VERDANE_PROXY_HOST", cfg.Host);
  if (auto port = NonEmpty("VERDANE_PROXY_PORT")) {
    if (auto parsed = ParseInteger(*port)) cfg.Port = *parsed;
  }
  TakeText("VERDANE_PROXY_LOG_LEVEL", cfg.LogLevel);
  TakeText("VERDANE_PROXY_JWT_SECRET_PATH", cfg.JWTSecretPath);
  TakeText("VERDANE_PROXY_JWT_SECRET_PATH_OLD", cfg.JWTSecretPathOld);
  TakeText("VERDANE_PROXY_SOCKET_PATH", cfg.SocketPath);
  if (auto paths = NonEmpty("VERDANE_PROXY_LOG_FILE_PATHS"))
    cfg.LogFilePaths = SplitAtCommas(*paths);
  TakeText("VERDANE_PROXY_ACCESS_LOG", cfg.AccessLog);
  // Present but empty is how an operator turns error reporting off.
  if (const char* dsn = std::getenv("VERDANE_PROXY_SENTRY_DSN")) cfg.SentryDSN = dsn;
  TakeText("VERDANE_PROXY_SENTRY_TAGS_PATH", cfg.SentryTagsPath);
  TakeText("VERDANE_PROXY_SENTRY_ENV", cfg.SentryEnvironment);
  std::int64_t minutes = 0;
  TakePositive("VERDANE_PROXY_SENTRY_SAMPLE_PERIOD", minutes);
  if (minutes > 0 &&
      minutes <= std::chrono::duration_cast<std::chrono::minutes>(std::chrono::nanoseconds::max())
                     .count()) {
    cfg.SentrySamplePeriod = std::chrono::minutes(minutes);
  }
  TakePositive("VERDANE_PROXY_SENTRY_FIRST_N", cfg.SentryFirstN);
  TakePositive("VERDANE_PROXY_SENTRY_THEREAFTER", cfg.SentryThereafter);
  TakePositive("VERDANE_PROXY_LOG_SAMPLING_INITIAL", cfg.LogSamplingInitial);
  TakePositive("VERDANE_PROXY_LOG_SAMPLING_THEREAFTER", cfg.LogSamplingThereafter);
  TakePositive("VERDANE_PROXY_MAX_BODY_BYTES", cfg.MaxBodyBytes);
  cfg.IOThreads = CpusAvailable();
  std::int64_t threads = 0;
  TakePositive("VERDANE_PROXY_IO_THREADS", threads);
  // Beyond this no machine gains anything, and the threads might not even be created.
  if (threads > 0 && threads <= kMaxIOThreads) cfg.IOThreads = threads;
  // Checked when the listener opens, like the main listener's host and port.
  TakeText("VERDANE_PROXY_METRICS_ADDR", cfg.MetricsAddr);
  return cfg;
}

}  // namespace verdane::config
