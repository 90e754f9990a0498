/*
 * Gives the word that stands for a level in a log line.
 */
#include <fmt/format.h>

#include "logger/logger.hpp"

namespace verdane::logger {

std::string LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  // Reached only by values that match no enumerator, such as 7, which gives LEVEL(7).
  return fmt::format("LEVEL({})", static_cast<int>(level));
}

}  // namespace verdane::logger
