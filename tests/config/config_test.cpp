/*
 * Checks how the configuration is built from environment variables and how a configured level name
 * becomes a logger level. The loading tests go through one helper that clears the known variables,
 * sets those of the case, loads, and clears them again, so a case sees nothing but its own input.
 * Unusable input is expected to leave the default in place, not to be reported, which is why so
 * many rows repeat a default. The environment belongs to the whole process, so these tests cannot
 * run side by side in threads of one process.
 */
#include "config/config.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

namespace verdane::config {
namespace {

// Every variable set by a test here has to be in this list. One left out would keep its value
// after the load and leak into later cases, and a value inherited from the shell could upset the
// default checks.
constexpr const char* kVariables[] = {
    "VERDANE_PROXY_HOST",
    "VERDANE_PROXY_PORT",
    "VERDANE_PROXY_LOG_LEVEL",
    "VERDANE_PROXY_JWT_SECRET_PATH",
    "VERDANE_PROXY_JWT_SECRET_PATH_OLD",
    "VERDANE_PROXY_SOCKET_PATH",
    "VERDANE_PROXY_LOG_FILE_PATHS",
    "VERDANE_PROXY_SENTRY_DSN",
    "VERDANE_PROXY_SENTRY_TAGS_PATH",
    "VERDANE_PROXY_SENTRY_ENV",
    "VERDANE_PROXY_SENTRY_SAMPLE_PERIOD",
    "VERDANE_PROXY_SENTRY_FIRST_N",
    "VERDANE_PROXY_SENTRY_THEREAFTER",
    "VERDANE_PROXY_LOG_SAMPLING_INITIAL",
    "VERDANE_PROXY_LOG_SAMPLING_THEREAFTER",
    "VERDANE_PROXY_MAX_BODY_BYTES",
    "VERDANE_PROXY_IO_THREADS",
    "VERDANE_PROXY_ACCESS_LOG",
};

// Loads the configuration with exactly the given variables set.
Config LoadWith(std::initializer_list<std::pair<const char*, const char*>> vars) {
  // Clearing comes first because the runner's own environment may already hold some of these
  // names.
  for (const char* name : kVariables) unsetenv(name);
  // An empty string still creates the variable, so a case can tell "set but empty" from "not set
  // at all", which is a name absent from `vars`.
  for (auto [name, value] : vars) setenv(name, value, 1);
  Config cfg = LoadConfig();
  // The loaded values are already in `cfg`, so clearing here cannot change the result.
  for (const char* name : kVariables) unsetenv(name);
  return cfg;
}

TEST(LoadConfigTest, DefaultsWhenNothingIsSet) {
  Config cfg = LoadWith({});
  EXPECT_EQ(cfg.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Port, 11234);
  EXPECT_EQ(cfg.LogLevel, "info");
  EXPECT_EQ(cfg.JWTSecretPath, "/etc/verdane-agent-proxy/jwt-secret");
  EXPECT_EQ(cfg.JWTSecretPathOld, "/etc/verdane-agent-proxy/jwt-secret.old");
  EXPECT_EQ(cfg.SocketPath, "/var/run/halvornagent/non_root_simple_rpc.sock");
  // The vectors are compared in order, so stdout has to come before the file.
  EXPECT_EQ(cfg.LogFilePaths,
            (std::vector<std::string>{"stdout", "/var/log/verdane-agent-proxy.log"}));
  EXPECT_EQ(cfg.SentryTagsPath, "/var/verdanehq/.sentry_tags");
  EXPECT_EQ(cfg.SentryEnvironment, "production");
  EXPECT_EQ(cfg.SentrySamplePeriod, std::chrono::minutes(10));
  EXPECT_EQ(cfg.SentryFirstN, 100);
  EXPECT_EQ(cfg.SentryThereafter, 100);
  EXPECT_EQ(cfg.LogSamplingInitial, 25);
  EXPECT_EQ(cfg.LogSamplingThereafter, 25);
  EXPECT_EQ(cfg.MaxBodyBytes, 1048576);
}

// The whole text must be a signed 64-bit decimal: a blank, a trailing letter, a hex prefix or a
// lone sign gives 11234. No port range is applied at this stage, so 0 and -1 come through
// unchanged. The largest 64-bit value is kept, while one more overflows and falls back to the
// default.
TEST(LoadConfigTest, PortTakesAnyIntegerAndIgnoresTheRest) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"-1", -1},
      {"", 11234},
      {"http", 11234},
      {" 8080", 11234},
      {"8080 ", 11234},
      {"80a", 11234},
      {"0x50", 11234},
      {"1_000", 11234},
      {"+", 11234},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 11234},
      {"-9223372036854775808", INT64_MIN},
  };
  // The quotes in the failure message make leading and trailing blanks visible.
  for (auto [text, want] : cases) {
    EXPECT_EQ(LoadWith({{"VERDANE_PROXY_PORT", text}}).Port, want) << '"' << text << '"';
  }
}

// Zero and negative numbers parse as integers but are still turned down, unlike for the port: "-5"
// gives 100 and "0" bytes gives 1048576.
TEST(LoadConfigTest, CountsMustBePositive) {
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_SENTRY_FIRST_N", "0"}}).SentryFirstN, 100);
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_SENTRY_FIRST_N", "-5"}}).SentryFirstN, 100);
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_SENTRY_THEREAFTER", "7"}}).SentryThereafter, 7);
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_LOG_SAMPLING_INITIAL", "3"}}).LogSamplingInitial, 3);
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_LOG_SAMPLING_THEREAFTER", "x"}}).LogSamplingThereafter, 25);
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_MAX_BODY_BYTES", "64"}}).MaxBodyBytes, 64);
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_MAX_BODY_BYTES", "0"}}).MaxBodyBytes, 1048576);
}

// The I/O thread count defaults to the CPUs this process may run on (not those of the machine),
// and only a usable positive count replaces that.
TEST(LoadConfigTest, IoThreadsDefaultToTheCpusOfTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // The expected count is taken at run time, since it depends on where the test runs and on any
  // CPU pinning.
  const std::int64_t cpus = CPU_COUNT(&set);
  // 1024 is the largest count accepted; 1025 falls back to the CPU count instead of being cut down
  // to 1024.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1", 1},     {"3", 3},      {"1024", 1024}, {"", cpus},     {"0", cpus},
      {"-2", cpus}, {"two", cpus}, {"2 ", cpus},   {"1025", cpus}, {"9223372036854775807", cpus},
  };
  for (auto [text, want] : cases) {
    EXPECT_EQ(LoadWith({{"VERDANE_PROXY_IO_THREADS", text}}).IOThreads, want) << '"' << text << '"';
  }
  EXPECT_EQ(LoadWith({}).IOThreads, cpus);
}

TEST(LoadConfigTest, SamplePeriodIsWholeMinutes) {
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_SENTRY_SAMPLE_PERIOD", "5"}}).SentrySamplePeriod,
            std::chrono::minutes(5));
  // Zero is not a way to switch sampling off; it yields the ten-minute default.
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_SENTRY_SAMPLE_PERIOD", "0"}}).SentrySamplePeriod,
            std::chrono::minutes(10));
  // A count of minutes too large for the duration type keeps the default instead of wrapping.
  EXPECT_EQ(
      LoadWith({{"VERDANE_PROXY_SENTRY_SAMPLE_PERIOD", "9223372036854775807"}}).SentrySamplePeriod,
      std::chrono::minutes(10));
}

// The empty environment name leaves "production" standing. The level is stored as written, "WARN"
// included, because loading does not check it against the known names.
TEST(LoadConfigTest, TextsReplaceDefaultsOnlyWhenNonEmpty) {
  Config cfg = LoadWith({{"VERDANE_PROXY_HOST", "::1"},
                         {"VERDANE_PROXY_SOCKET_PATH", "/tmp/a.sock"},
                         {"VERDANE_PROXY_JWT_SECRET_PATH", "/tmp/s"},
                         {"VERDANE_PROXY_JWT_SECRET_PATH_OLD", "/tmp/s.old"},
                         {"VERDANE_PROXY_SENTRY_TAGS_PATH", "/tmp/tags"},
                         {"VERDANE_PROXY_SENTRY_ENV", ""},
                         {"VERDANE_PROXY_LOG_LEVEL", "WARN"}});
  EXPECT_EQ(cfg.Host, "::1");
  EXPECT_EQ(cfg.SocketPath, "/tmp/a.sock");
  EXPECT_EQ(cfg.JWTSecretPath, "/tmp/s");
  EXPECT_EQ(cfg.JWTSecretPathOld, "/tmp/s.old");
  EXPECT_EQ(cfg.SentryTagsPath, "/tmp/tags");
  EXPECT_EQ(cfg.SentryEnvironment, "production");
  EXPECT_EQ(cfg.LogLevel, "WARN");
}

// One output taken as it is, commas included; unset or empty leaves the access log off.
TEST(LoadConfigTest, AccessLogIsOneOutputOrOff) {
  EXPECT_EQ(LoadWith({}).AccessLog, "");
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_ACCESS_LOG", ""}}).AccessLog, "");
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_ACCESS_LOG", "file:///var/log/a,b.log"}}).AccessLog,
            "file:///var/log/a,b.log");
}

// The blank after a comma stays part of the path, and a trailing comma adds an empty last entry,
// so "/tmp/a.log," gives two outputs.
TEST(LoadConfigTest, LogFilePathsSplitAtEveryCommaWithoutTrimming) {
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_LOG_FILE_PATHS", "stdout, /var/log/x.log"}}).LogFilePaths,
            (std::vector<std::string>{"stdout", " /var/log/x.log"}));
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_LOG_FILE_PATHS", "/tmp/a.log,"}}).LogFilePaths,
            (std::vector<std::string>{"/tmp/a.log", ""}));
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_LOG_FILE_PATHS", "stderr"}}).LogFilePaths,
            (std::vector<std::string>{"stderr"}));
}

TEST(LoadConfigTest, SentryDsnPresentButEmptyTurnsReportingOff) {
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_SENTRY_DSN", ""}}).SentryDSN, "");
  EXPECT_EQ(LoadWith({{"VERDANE_PROXY_SENTRY_DSN", "http://k@h/1"}}).SentryDSN, "http://k@h/1");
}

// A name without an exact match ends as Info, so "WARN" and even "debug" do. The level is set on a
// Config directly, which keeps the environment out of this test.
TEST(GetLogLevelTest, ExactCaseSensitiveNames) {
  const std::pair<const char*, logger::Level> cases[] = {
      {"info", logger::Level::Info},   {"warn", logger::Level::Warn},
      {"error", logger::Level::Error}, {"debug", logger::Level::Info},
      {"WARN", logger::Level::Info},   {"fatal", logger::Level::Info},
  };
  for (auto [name, want] : cases) {
    Config cfg;
    cfg.LogLevel = name;
    EXPECT_EQ(cfg.GetLogLevel(), want) << name;
  }
}

}  // namespace
}  // namespace verdane::config
