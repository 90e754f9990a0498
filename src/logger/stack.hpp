#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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
  // Code of the program itself (see IsOwnCode).
  bool inApp = false;
};

// Whether a frame is the daemon's own code, as error reports mark it: its address lies in the
// program's own image, and its function's qualified name (without return type, parameters or
// clone suffixes) is `main` or lies in namespace `verdane`, lambdas and local classes of such a
// function included. All of the daemon's code is there. Anything else in the image is a library's,
// whatever it calls: the standard library's and Boost's templates instantiated for our types
// ("std::_Function_handler<..., verdane::...>", Boost's co_spawn_entry_point),
// helper namespaces outside `boost::` ("boost_asio_handler_invoke_helpers"), fmt, the C run-time's
// start-up code and C libraries linked in. A frame without a name (empty, or "<unknown>") is
// never the daemon's.
bool IsOwnCode(std::string_view function, bool inProgramImage);

// The frames with names and source lines, innermost first, without the leading frames of the
// logging machinery itself (this module and the error-reporting bridge beneath it), so the
// first frame is the program's own logging call.
std::vector<StackFrame> ResolveStack(const CallStack& stack);

// Each frame as its function name on one line and, on the next, a tab and "file:line"; frames
// separated by a line feed, no line feed at the end.
std::string FormatStack(const std::vector<StackFrame>& frames);

}  // namespace verdane::logger
