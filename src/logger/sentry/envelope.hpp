#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "logger/sentry/debug_images.hpp"
#include "logger/sentry/event.hpp"

namespace verdane::sentry {

// What the client adds to every event.
struct EventContext {
  std::string eventId;  // 32 lower-case hex digits
  std::string serverName;
  std::string release;
  std::string environment;
  std::string sdkVersion;
  std::string osName;
  std::string osVersion;
  std::string runtimeName;
  std::string runtimeVersion;
};

// RFC 3339 in UTC with microseconds, e.g. 2024-05-01T12:00:00.123456Z.
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

// The event's JSON text; `frames` are the resolved frames of the event's stack, oldest first, and
// `images` the loaded objects their addresses fall in (the event's debug_meta).
Result<std::string> EventJson(const Event& event, const EventContext& context,
                              const std::vector<Frame>& frames,
                              const std::vector<DebugImage>& images = {});

// The envelope body: header line, item header line, event line, each ended by a line feed.
std::string BuildEnvelope(const std::string& eventJson, const std::string& eventId,
                          const std::string& dsnText, std::chrono::system_clock::time_point sentAt);

}  // namespace verdane::sentry
