#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "errors/error.hpp"

namespace verdane::logger {

// The level scale; 3 and 4 exist on the scale but the daemon never logs at them.
enum class Level : std::int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// "DEBUG", "INFO", ..., or "LEVEL(n)" for a value outside the scale.
std::string LevelName(Level level);

struct LoggerSettings {
  std::vector<std::string> LogFilePaths;
  std::string SentryTagsPath;
  std::int8_t Level = 0;
  std::chrono::nanoseconds SentrySamplePeriod{0};
  std::int64_t SentryFirstN = 0;
  std::int64_t SentryThereafter = 0;
  std::int64_t LogSamplingInitial = 0;
  std::int64_t LogSamplingThereafter = 0;
};

// A structured field of a record. Errors print their message text; durations print as seconds.
struct Field {
  using FieldValue =
      std::variant<std::string, std::int64_t, double, bool, Error, std::chrono::nanoseconds>;
  std::string Key;
  FieldValue Value;
};

// The return addresses of a logging call's stack, innermost first. Taking them is cheap; turning
// them into names and source lines (logger/stack.hpp) is not, so that waits until a line or a
// report needs it.
struct CallStack {
  std::vector<const void*> frames;
};

// One log record as it travels from the logging call to the outputs.
struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::source_location caller;
  std::vector<Field> fields;
  // Taken only when some Core asks for it through WantsStack; empty otherwise.
  CallStack stack;
};

// Where records go: the console/file writer, the error-reporting bridge, or a pair of them.
class Core {
 public:
  virtual ~Core() = default;
  // Whether a record at `level` could be taken at all; lets callers skip formatting.
  virtual bool Enabled(Level level) const = 0;
  // Whether a record at `level` should carry the stack of its logging call.
  virtual bool WantsStack(Level /*level*/) const { return false; }
  // Takes the record if this Core wants it; a Core checks its own level, so a Core that is
  // offered a record it is not enabled for drops it.
  virtual void Write(const Entry& entry) = 0;
  virtual Status Sync() = 0;
};

// The base structured logger: a Core plus the exit-on-fatal rule.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  bool Enabled(Level level) const { return core_->Enabled(level); }
  // Writes the record; a fatal record is written, flushed, and ends the process with status 1,
  // even when the level is switched off, since callers rely on a fatal call not returning.
  void Log(Level level, std::string message, std::vector<Field> fields,
           std::source_location caller);
  Status Sync() { return core_->Sync(); }
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

// A format string that also remembers where the logging call stands in the program's code.
template <class... Args>
struct FormatAt {
  template <class T>
  consteval FormatAt(const T& text, std::source_location loc = std::source_location::current())
      : format(text), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// A plain message that also remembers the calling place.
struct MessageAt {
  template <class T>
  requires std::is_convertible_v<const T&, std::string_view> MessageAt(
      const T& text, std::source_location loc = std::source_location::current())
      : message(text), location(loc) {}
  std::string_view message;
  std::source_location location;
};

// The formatting logger every part logs through. The message is built only when the level is
// enabled, so a disabled level costs one check. Fatal calls never return.
class SugaredLogger {
 public:
  explicit SugaredLogger(std::shared_ptr<Logger> base) : base_(std::move(base)) {}

#define VERDANE_LOGGER_LEVEL(Name, LevelValue)                                                  \
  template <class... Args>                                                                      \
  void Name##f(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {                     \
    if (!Wanted(LevelValue)) return;                                                            \
    base_->Log(LevelValue, fmt::format(f.format, std::forward<Args>(args)...), {}, f.location); \
  }                                                                                             \
  void Name(MessageAt m) {                                                                      \
    if (!Wanted(LevelValue)) return;                                                            \
    base_->Log(LevelValue, std::string(m.message), {}, m.location);                             \
  }                                                                                             \
  void Name##w(MessageAt m, std::vector<Field> fields) {                                        \
    if (!Wanted(LevelValue)) return;                                                            \
    base_->Log(LevelValue, std::string(m.message), std::move(fields), m.location);              \
  }

  VERDANE_LOGGER_LEVEL(Debug, Level::Debug)
  VERDANE_LOGGER_LEVEL(Info, Level::Info)
  VERDANE_LOGGER_LEVEL(Warn, Level::Warn)
  VERDANE_LOGGER_LEVEL(Error, Level::Error)
  VERDANE_LOGGER_LEVEL(Fatal, Level::Fatal)
#undef VERDANE_LOGGER_LEVEL

  Status Sync() {
    return base_->Sync();
  }
  const std::shared_ptr<Logger>& base() const {
    return base_;
  }

 private:
  bool Wanted(Level level) const {
    return level == Level::Fatal || base_->Enabled(level);
  }
  std::shared_ptr<Logger> base_;
};

// The process-wide loggers. Before Configure they write to standard error.
SugaredLogger& S();
Logger& L();

// Builds the loggers from the settings (once, at startup). Exits with status 2 when an output
// cannot be opened.
void Configure(const LoggerSettings& settings);

// Replaces S (error reporting does this once, during startup, before serving begins).
void ReplaceS(std::shared_ptr<Logger> logger);

// Flushes the base logger, then S; returns the second flush's failure.
Status Sync();

}  // namespace verdane::logger
