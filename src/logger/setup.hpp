#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "logger/logger.hpp"

namespace verdane::logger {

// What error reporting reads when it attaches itself to the logger; Configure fills it.
struct ErrorReportingSettings {
  std::string TagsPath;
  std::chrono::nanoseconds SamplePeriod = std::chrono::minutes(10);
  std::int64_t FirstN = 100;
  std::int64_t Thereafter = 100;
};

// The settings as Configure left them (the initial values before it ran).
ErrorReportingSettings GetErrorReportingSettings();

// Debug mode is on when the DEBUG variable reads "true" in any mix of letter case.
bool DebugModeFromValue(const char* value);
bool DebugModeFromEnvironment();

// The directory an output would be written in: for a file the part of its path before the last
// "/" ("." when there is none); nothing for the standard streams and for names that cannot be
// opened anyway.
std::string LogDirectoryOf(std::string_view output);

// Keeps, in order, the outputs whose directory exists or could be made (mode 0755); for each
// other one writes the reason on standard error and leaves it out.
std::vector<std::string> EnsureLogDirectories(const std::vector<std::string>& outputs);

// The base logger as CreateBaseLogger builds it, or the error naming every output that could
// not be opened.
Result<std::shared_ptr<Logger>> BuildBaseLogger(bool debugMode,
                                                const std::vector<std::string>& outputs,
                                                const LoggerSettings& settings);

// Builds the base logger; when an output cannot be opened, writes the error on standard error
// and ends the process with status 2.
std::shared_ptr<Logger> CreateBaseLogger(bool debugMode, const std::vector<std::string>& outputs,
                                         const LoggerSettings& settings);

}  // namespace verdane::logger
