#include "logger/stack.hpp"

#include <string_view>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

namespace verdane::logger {
namespace {

constexpr std::size_t kMaxFrames = 64;

bool IsMachinery(std::string_view function) {
  return function.find("verdane::logger::") != std::string_view::npos ||
         function.find("boost::stacktrace::") != std::string_view::npos;
}

}  // namespace

CallStack CaptureStack(std::size_t skip) {
  CallStack stack;
  // One more to leave out this function's own frame.
  const boost::stacktrace::stacktrace trace(skip + 1, kMaxFrames);
  stack.frames.reserve(trace.size());
  for (const auto& frame : trace) stack.frames.push_back(frame.address());
  return stack;
}

std::vector<StackFrame> ResolveStack(const CallStack& stack) {
  std::vector<StackFrame> frames;
  frames.reserve(stack.frames.size());
  bool leading = true;
  for (const void* address : stack.frames) {
    const boost::stacktrace::frame frame(address);
    StackFrame resolved{frame.name(), frame.source_file(), frame.source_line(), address};
    if (leading && IsMachinery(resolved.function)) continue;
    leading = false;
    frames.push_back(std::move(resolved));
  }
  return frames;
}

std::string FormatStack(const std::vector<StackFrame>& frames) {
  std::string out;
  for (const auto& frame : frames) {
    if (!out.empty()) out.push_back('\n');
    if (frame.function.empty()) {
      out += fmt::format("{}", fmt::ptr(frame.address));
    } else {
      out += frame.function;
    }
    out += fmt::format("\n\t{}:{}", frame.file.empty() ? "??" : frame.file, frame.line);
  }
  return out;
}

}  // namespace verdane::logger
