#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace verdane::config {

// Everything the daemon can be told, read once from the environment at start.
struct Config {
  std::string Host = "127.0.0.1";
  std::int64_t Port = 11234;
  std::string LogLevel = "info";
  std::string JWTSecretPath = "/etc/verdane-agent-proxy/jwt-secret";
  std::string JWTSecretPathOld = "/etc/verdane-agent-proxy/jwt-secret.old";
  std::string SocketPath = "/var/run/halvornagent/non_root_simple_rpc.sock";
  std::vector<std::string> LogFilePaths = {"stdout", "/var/log/verdane-agent-proxy.log"};
  // The access log's one output, in the forms LogFilePaths takes; empty: no access log.
  std::string AccessLog;
  std::string SentryDSN;  // the build's built-in DSN, filled by LoadConfig
  std::string SentryTagsPath = "/var/verdanehq/.sentry_tags";
  std::string SentryEnvironment = "production";
  std::chrono::nanoseconds SentrySamplePeriod = std::chrono::minutes(10);
  std::int64_t SentryFirstN = 100;
  std::int64_t SentryThereafter = 100;
  std::int64_t LogSamplingInitial = 25;
  std::int64_t LogSamplingThereafter = 25;
  std::int64_t MaxBodyBytes = 1048576;
  // Threads that serve HTTP, each with its own event loop; LoadConfig's default is the number of
  // CPUs this process may run on.
  std::int64_t IOThreads = 1;
  // "host:port" of the metrics listener; empty: no listener and no counting.
  std::string MetricsAddr;

  // The level LogLevel names; the match is exact, and "debug" gives info on purpose: the debug
  // level is reached only through the DEBUG variable.
  logger::Level GetLogLevel() const;
};

// The built-in defaults, then every variable that holds a usable value. Never fails, never logs.
Config LoadConfig();

// Decimal integer with an optional sign, nothing else, fitting in 64 bits.
std::optional<std::int64_t> ParseInteger(std::string_view text);

}  // namespace verdane::config
