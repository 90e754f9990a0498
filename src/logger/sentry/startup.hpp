#pragma once

#include <functional>
#include <string>

namespace verdane::logger {

// Turns error reporting on when `dsn` is not empty: initialises the process-wide Sentry client
// and attaches the reporting bridge to S, logging "Sentry initialization failed: ...",
// "Unable to add sentry handler: ..." or "Sentry integration initialized successfully".
// Returns the final flush (at most 2 seconds) to run on the way out, or an empty function when
// there is nothing to flush (no DSN, or the client could not be made).
std::function<void()> SetUpErrorReporting(const std::string& dsn, const std::string& environment,
                                          const std::string& hostName, const std::string& version);

}  // namespace verdane::logger
