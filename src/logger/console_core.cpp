/*
 * Turns a record into one line of text and hands that same line to the outputs in order, holding
 * the mutex that Sync also takes, so that lines and flushes do not mix. Failures from writing go
 * to the error outputs as text, while failures from an explicit Sync go back to its caller.
 */
#include "logger/console_core.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace verdane::logger {

ConsoleCore::ConsoleCore(Level level, bool debugMode, std::vector<std::shared_ptr<Sink>> outputs,
                         std::vector<std::shared_ptr<Sink>> errorOutputs)
    : level_(level),
      debugMode_(debugMode),
      options_{.caller = debugMode, .stack = debugMode},
      outputs_(std::move(outputs)),
      errorOutputs_(std::move(errorOutputs)) {}

void ConsoleCore::Write(const Entry& entry) {
  if (!Enabled(entry.level)) return;
  // Formatting happens outside the lock, so concurrent callers wait only for the writes.
  const std::string line = FormatLine(entry, options_);
  std::lock_guard lock(mutex_);
  for (const auto& output : outputs_) {
    auto written = output->Write(line);
    if (written) continue;
    const std::string report =
        fmt::format("{} write error: {}\n", FormatTime(entry.time), written.error().Text());
    // Nowhere left to report a failure of the report itself.
    for (const auto& errorOutput : errorOutputs_) (void)errorOutput->Write(report);
  }
  // Calls SyncLocked because the mutex is already held here and is not recursive; Sync would lock
  // it a second time. Error itself does not flush, DPanic and up do.
  if (entry.level > Level::Error) (void)SyncLocked();
}

Status ConsoleCore::Sync() {
  std::lock_guard lock(mutex_);
  return SyncLocked();
}

Status ConsoleCore::SyncLocked() {
  std::optional<Error> first;
  std::string text;
  for (const auto& output : outputs_) {
    auto synced = output->Sync();
    if (synced) continue;
    if (!text.empty()) text += "; ";
    text += synced.error().Text();
    if (!first) first = synced.error();
  }
  // Wraps the first error, with the texts of all failures joined by "; " in output order.
  if (first) return Fail(Error::Wrap(*first, text));
  return {};
}

}  // namespace verdane::logger
