#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace verdane::sentry {

// Sentry's level names: "debug", "info", "warning", "error", "fatal".
using LevelName = std::string;

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp;
  LevelName level;
  std::string message;
  json::Object data;  // omitted when empty
};

// One frame of a stack trace.
struct Frame {
  std::string function;
  std::string filename;      // empty when unknown
  std::uint32_t lineno = 0;  // 0 when unknown
  std::uintptr_t address = 0;
  // The program's own code, as opposed to the libraries' (those linked in included).
  bool inApp = false;
};

// Frames of a stack trace, oldest call first. Resolving symbol names is slow, so the caller may
// hand over a function that the background sender runs instead of the logging thread.
using FrameSource = std::function<std::vector<Frame>()>;

struct ExceptionInfo {
  std::string type;
  std::string value;
};

// What the program reports; the client adds identity, context and the options it was built with.
struct Event {
  std::chrono::system_clock::time_point timestamp;
  LevelName level = "error";
  std::string message;
  std::map<std::string, std::string> tags;
  json::Object extra;
  std::vector<Breadcrumb> breadcrumbs;
  // Error values the record carried; the stack trace then belongs to the first of them.
  std::vector<ExceptionInfo> exceptions;
  FrameSource frames;          // may be empty
  std::uint64_t threadId = 0;  // the reporting thread; the client fills it when 0
};

}  // namespace verdane::sentry
