#include "logger/logger.hpp"

#include <cstdlib>

#include "logger/stack.hpp"

namespace verdane::logger {

void Logger::Log(Level level, std::string message, std::vector<Field> fields,
                 std::source_location caller) {
  if (core_->Enabled(level)) {
    Entry entry{.level = level,
                .time = std::chrono::system_clock::now(),
                .message = std::move(message),
                .caller = caller,
                .fields = std::move(fields),
                .stack = {}};
    if (core_->WantsStack(level)) entry.stack = CaptureStack(0);
    // The Cores flush their outputs after a fatal record themselves.
    core_->Write(entry);
  }
  if (level == Level::Fatal) {
    // Straight out: no exit handlers or destructors, which could run while other threads
    // still use what they tear down. Every line is already in the system's hands.
    std::_Exit(1);
  }
}

}  // namespace verdane::logger
