#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace verdane::logger {

// Takes the return addresses of the current call stack, leaving out the `skip` innermost frames
// beyond this function's own.
CallStack CaptureStack(std::size_t skip);

struct StackFrame {
  std::string function;  // empty when the program carries no name for the address
  std::string file;      // empty when the program carries no line table for the address
  std::size_t line = 0;
  const void* address = nullptr;
  // Code of the program itself: in its own image, and not a library's code instantiated there
  // (std::, boost::, fmt::) nor the start-up code.
  bool inApp = false;
};

// The frames with names and source lines, innermost first, without the leading frames of the
// logging machinery itself (this module and the error-reporting bridge beneath it), so the
// first frame is the program's own logging call.
std::vector<StackFrame> ResolveStack(const CallStack& stack);

// Each frame as its function name on one line and, on the next, a tab and "file:line"; frames
// separated by a line feed, no line feed at the end.
std::string FormatStack(const std::vector<StackFrame>& frames);

}  // namespace verdane::logger
