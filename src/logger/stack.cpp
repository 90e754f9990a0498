#include "logger/stack.hpp"

#include <dlfcn.h>

#include <string_view>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

namespace verdane::logger {
namespace {

constexpr std::size_t kMaxFrames = 64;

// The qualified name of a demangled function, template arguments included, without its return
// type and parameter list: "void a::f<int>(a::B)" gives "a::f<int>".
std::string_view QualifiedName(std::string_view function) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  // Copies the optimiser made carry " [clone .cold]", " [clone .isra.0]" and the like.
  constexpr std::string_view kClone = " [clone ";
  if (const std::size_t clone = function.find(kClone); clone != std::string_view::npos) {
    function = function.substr(0, clone);
  }
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < function.size(); ++i) {
    const char c = function[i];
    if (function.substr(i).starts_with(kAnonymous)) {
      i += kAnonymous.size() - 1;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      return function.substr(start, i - start);
    }
  }
  return function.substr(start);
}

// Frames of the logging call itself: the loggers' methods and the capture. Other code of the
// logger module (error-reporting set-up, the tags file) logs as a program would, so its frames
// stay. Only the function's own name counts: a program function that merely takes a logger type
// as a parameter is the program's frame.
bool IsMachinery(std::string_view function) {
  const std::string_view name = QualifiedName(function);
  return name.starts_with("verdane::logger::Logger::") ||
         name.starts_with("verdane::logger::SugaredLogger::") ||
         name.starts_with("verdane::logger::CaptureStack") ||
         name.starts_with("boost::stacktrace::");
}

// The program's own image is the one that holds this module's code: the modules are static
// libraries linked into the program.
const void* ProgramImage() {
  static const void* const base = [] {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<const void*>(&CaptureStack), &info) != 0 ? info.dli_fbase
                                                                              : nullptr;
  }();
  return base;
}

bool InProgramImage(const void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 && info.dli_fbase == ProgramImage();
}

}  // namespace

bool IsOwnCode(std::string_view function, bool inProgramImage) {
  if (!inProgramImage) return false;
  const std::string_view name = QualifiedName(function);
  return name == "main" || name.starts_with("main::") || name.starts_with("verdane::");
}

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
    resolved.inApp = IsOwnCode(resolved.function, InProgramImage(address));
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
