/*
 * Holds the process-wide logging state: the base logger behind L, the logger behind S and the
 * error-reporting settings. The first use of any of them builds a default logger on stderr, so
 * logging works before Configure. Configure replaces both loggers, while ReplaceS changes S and
 * leaves L as the plain base to build upon. Configure must therefore come before a reporting
 * bridge is attached: a later call points S at the new base and drops the bridge.
 */
#include "logger/setup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "logger/console_core.hpp"
#include "logger/directory.hpp"
#include "logger/sampling_core.hpp"
#include "logger/sink.hpp"

namespace verdane::logger {
namespace {

constexpr std::int64_t kDefaultSampling = 25;

struct Globals {
  std::shared_ptr<Logger> base;
  SugaredLogger sugared;
  ErrorReportingSettings errorReporting;
};

// Runs while State's static is being initialised, so nothing called from here may use S, L or
// State; that would enter the unfinished initialisation again.
Globals MakeDefaults() {
  auto base = CreateBaseLogger(false, {"stderr"}, LoggerSettings{});
  return Globals{base, SugaredLogger(base), ErrorReportingSettings{}};
}

Globals& State() {
  static Globals globals = MakeDefaults();
  return globals;
}

// Writes straight to the descriptor, for messages from the time when no logger can be relied on. A
// short write continues with the rest; an error drops it, as there is nowhere left to report it.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ErrorReportingSettings GetErrorReportingSettings() {
  return State().errorReporting;
}

// Accepts "true" in any letter case and nothing else: "1" and "true " are false. Letters are
// lowered by hand, so the locale plays no part.
bool DebugModeFromValue(const char* value) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  constexpr std::string_view kTrue = "true";
  if (text.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kTrue[i]) return false;
  }
  return true;
}

bool DebugModeFromEnvironment() {
  return DebugModeFromValue(std::getenv("DEBUG"));
}

// "/var/log/a.log" gives "/var/log", "a.log" gives "." and "/a.log" gives "/". Empty means there
// is no directory to make, either because the output is not a file or because it does not resolve.
std::string LogDirectoryOf(std::string_view output) {
  auto target = ResolveOutput(output);
  if (!target || target->kind != OutputTarget::Kind::File) return {};
  const auto slash = target->path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return target->path.substr(0, slash);
}

// Drops just the outputs whose directory cannot be made. Outputs without a directory stay,
// unresolvable ones included, which leaves them to OpenSinks. If none is left, BuildBaseLogger
// falls back to stderr.
std::vector<std::string> EnsureLogDirectories(const std::vector<std::string>& outputs) {
  std::vector<std::string> kept;
  for (const auto& output : outputs) {
    const std::string directory = LogDirectoryOf(output);
    if (!directory.empty()) {
      if (auto made = MakeDirectories(directory, 0755); !made) {
        WriteStderr(fmt::format(
            "Failed to ensure log directory existance (continuing without logfile): {}\n",
            made.error().Text()));
        continue;
      }
    }
    kept.push_back(output);
  }
  return kept;
}

Result<std::shared_ptr<Logger>> BuildBaseLogger(bool debugMode,
                                                const std::vector<std::string>& outputs,
                                                const LoggerSettings& settings) {
  const std::vector<std::string> names =
      outputs.empty() ? std::vector<std::string>{"stderr"} : outputs;
  auto sinks = OpenSinks(names);
  if (!sinks) return Fail(sinks.error());

  // Debug mode overrides the configured level and also leaves out the sampler below, so repeated
  // records are not thinned.
  const Level level = debugMode ? Level::Debug : static_cast<Level>(settings.Level);
  std::shared_ptr<Core> core = std::make_shared<ConsoleCore>(level, debugMode, *sinks, *sinks);
  if (!debugMode) {
    // A value below 1 means the default: 0 and 10 become 25 and 10, counted per second.
    const std::int64_t initial =
        settings.LogSamplingInitial < 1 ? kDefaultSampling : settings.LogSamplingInitial;
    const std::int64_t thereafter =
        settings.LogSamplingThereafter < 1 ? kDefaultSampling : settings.LogSamplingThereafter;
    core = std::make_shared<SamplingCore>(std::move(core), std::chrono::seconds(1), initial,
                                          thereafter);
  }
  return std::make_shared<Logger>(std::move(core));
}

std::shared_ptr<Logger> CreateBaseLogger(bool debugMode, const std::vector<std::string>& outputs,
                                         const LoggerSettings& settings) {
  auto logger = BuildBaseLogger(debugMode, outputs, settings);
  if (!logger) {
    WriteStderr(logger.error().Text() + "\n");
    // _Exit runs neither static destructors nor atexit handlers; this can be reached while State
    // is still being built.
    std::_Exit(2);
  }
  return std::move(*logger);
}

SugaredLogger& S() {
  return State().sugared;
}

// S refers to a member of the state and so follows replacements. This reference is to the Logger
// itself, and Configure gives up the state's share of the old one, so fetch L anew instead of
// keeping it.
Logger& L() {
  return *State().base;
}

void Configure(const LoggerSettings& settings) {
  Globals& state = State();
  state.errorReporting.TagsPath = settings.SentryTagsPath;
  // The path above is overwritten even by an empty one, whereas these three keep their earlier
  // value unless the new one is above 0.
  if (settings.SentrySamplePeriod.count() > 0) {
    state.errorReporting.SamplePeriod = settings.SentrySamplePeriod;
  }
  if (settings.SentryFirstN > 0) state.errorReporting.FirstN = settings.SentryFirstN;
  if (settings.SentryThereafter > 0) state.errorReporting.Thereafter = settings.SentryThereafter;

  const bool debugMode = DebugModeFromEnvironment();
  // Must precede CreateBaseLogger, which opens the files and ends the process when that fails.
  const std::vector<std::string> outputs = EnsureLogDirectories(settings.LogFilePaths);
  auto base = CreateBaseLogger(debugMode, outputs, settings);
  state.base = base;
  state.sugared = SugaredLogger(std::move(base));
}

void ReplaceS(std::shared_ptr<Logger> logger) {
  State().sugared = SugaredLogger(std::move(logger));
}

// Flushes the base separately because ReplaceS takes any logger, including one not built over the
// base. Only the status of S is returned.
Status Sync() {
  Globals& state = State();
  (void)state.base->Sync();
  return state.sugared.Sync();
}

}  // namespace verdane::logger
