/*
 * Turns log entries into Sentry breadcrumbs and events. Write drops entries below both thresholds,
 * stores those below eventLevel in the scope as breadcrumbs, and hands the rest to the client as
 * events together with a snapshot of the breadcrumbs. An entry above Error also flushes at once
 * and marks that flush as done, which makes later Sync calls return without waiting.
 */
#include "logger/sentry/sentry_core.hpp"

#include <algorithm>
#include <cmath>

#include "logger/stack.hpp"

namespace verdane::logger {

namespace {

json::Value FieldJson(const Field::FieldValue& value) {
  struct Visitor {
    json::Value operator()(const std::string& text) const { return text; }
    json::Value operator()(std::int64_t number) const { return static_cast<double>(number); }
    json::Value operator()(double number) const {
      // JSON has no NaN or infinities; their text keeps the event writable.
      if (std::isnan(number)) return "NaN";
      if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
      return number;
    }
    json::Value operator()(bool flag) const { return flag; }
    json::Value operator()(const Error& err) const { return err.Text(); }
    json::Value operator()(std::chrono::nanoseconds duration) const {
      // Durations are written as fractional seconds: 1500 ms becomes 1.5.
      return std::chrono::duration<double>(duration).count();
    }
  };
  return std::visit(Visitor{}, value);
}

json::Object FieldsJson(const std::vector<Field>& fields, bool withErrors) {
  json::Object out;
  for (const Field& field : fields) {
    // Events carry errors in their exceptions list, so they are left out of extra; breadcrumbs
    // have no such list and keep them.
    if (!withErrors && std::holds_alternative<Error>(field.Value)) continue;
    // A repeated key keeps its last value.
    out.insert_or_assign(field.Key, FieldJson(field.Value));
  }
  return out;
}

sentry::FrameSource FramesOf(const CallStack& stack) {
  if (stack.frames.empty()) return {};
  // Captures a copy of the stack because the function may run on the background sender after the
  // entry is gone; symbol lookup waits until then.
  return [stack] {
    std::vector<StackFrame> resolved = ResolveStack(stack);
    std::vector<sentry::Frame> frames;
    frames.reserve(resolved.size());
    // Sentry lists the oldest call first.
    for (auto it = resolved.rbegin(); it != resolved.rend(); ++it) {
      frames.push_back(sentry::Frame{it->function, it->file, static_cast<std::uint32_t>(it->line),
                                     reinterpret_cast<std::uintptr_t>(it->address), it->inApp});
    }
    return frames;
  };
}

}  // namespace

std::string SentryLevel(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warning";
    case Level::Error:
      return "error";
    default:
      // Any other value counts as debug when under Debug and as fatal otherwise.
      return level < Level::Debug ? "debug" : "fatal";
  }
}

Result<std::shared_ptr<SentryCore>> SentryCore::New(SentryCoreSettings settings,
                                                    std::shared_ptr<sentry::Client> client) {
  // Equal levels are allowed; then no entry is stored as a breadcrumb alone.
  if (settings.breadcrumbLevel > settings.eventLevel) {
    return Fail(Error::New("breadcrumb level must not be above the event level"));
  }
  if (!client) return Fail(Error::New("no Sentry client"));
  return std::shared_ptr<SentryCore>(new SentryCore(std::move(settings), std::move(client)));
}

// scope_ reads the settings_ member because the parameter has been moved from, so settings_ must
// be declared before scope_ in the class.
SentryCore::SentryCore(SentryCoreSettings settings, std::shared_ptr<sentry::Client> client)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      scope_(settings_.maxBreadcrumbs) {}

bool SentryCore::Enabled(Level level) const {
  return level >= std::min(settings_.breadcrumbLevel, settings_.eventLevel);
}

// Only events carry a stack, so a level that yields just a breadcrumb never needs one captured.
bool SentryCore::WantsStack(Level level) const {
  return settings_.stacktraces && level >= settings_.eventLevel;
}

void SentryCore::Write(const Entry& entry) {
  if (!Enabled(entry.level)) return;
  const std::string level = SentryLevel(entry.level);
  sentry::Breadcrumb crumb{entry.time, level, entry.message, FieldsJson(entry.fields, true)};
  if (entry.level < settings_.eventLevel) {
    scope_.Add(std::move(crumb));
    return;
  }

  sentry::Event event;
  event.timestamp = entry.time;
  event.level = level;
  event.message = entry.message;
  event.tags = settings_.tags;
  event.extra = FieldsJson(entry.fields, false);
  for (const Field& field : entry.fields) {
    if (const auto* err = std::get_if<Error>(&field.Value)) {
      event.exceptions.push_back(sentry::ExceptionInfo{"error", err->Text()});
    }
  }
  if (settings_.stacktraces) event.frames = FramesOf(entry.stack);
  event.breadcrumbs = scope_.AddAndSnapshot(std::move(crumb));
  (void)client_->CaptureEvent(std::move(event));

  if (entry.level > Level::Error) {
    (void)client_->Flush(settings_.flushTimeout);
    // Set whether or not the flush finished in time, so that Sync does not wait through a second
    // time-out.
    endingFlushDone_.store(true);
  }
}

Status SentryCore::Sync() {
  if (endingFlushDone_.load()) return {};
  if (!client_->Flush(settings_.flushTimeout)) {
    return Fail(Error::New("error reports still queued after the flush time-out"));
  }
  return {};
}

}  // namespace verdane::logger
