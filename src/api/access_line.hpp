#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.hpp"

namespace verdane::api {

// What one access-log line tells. Empty texts and absent values are left out of the line.
struct AccessEntry {
  std::chrono::system_clock::time_point time;  // when the request's header was complete
  std::string_view clientAddress;
  std::uint16_t clientPort = 0;  // 0: not an IP connection, left out
  std::string_view method;
  metrics::Route route = metrics::Route::Other;
  unsigned status = 0;  // 0: the connection closed without a reply
  std::size_t requestBytes = 0;
  std::size_t replyBytes = 0;
  std::chrono::nanoseconds duration{0};
  std::string_view user;
  std::string_view sitePath;
  const std::vector<std::string>* command = nullptr;  // only words the allow-list admitted
  std::optional<metrics::AgentOutcome> agentOutcome;
  std::chrono::nanoseconds agentDuration{0};
  std::optional<metrics::Refusal> refusal;
  std::string_view requestId;  // only one LoggableRequestId accepts
};

// Appends `entry` as one JSON object and a line feed; texts are escaped so that nothing in them
// reads as a line end to a reader of lines. Field names, in this order: time, client,
// client_port, method, route, status, request_bytes, reply_bytes, duration_ms, user, site_path,
// command, agent_outcome, agent_duration_ms, refusal, request_id.
void AppendAccessLine(std::string& out, const AccessEntry& entry);

// `took` in milliseconds to the microsecond, in the shortest form: 1.234, 1.5, 2, 0.001, 0.
void AppendMillis(std::string& out, std::chrono::nanoseconds took);

// Whether a caller's X-Request-Id may go into the log: 1 to 128 printable ASCII characters.
bool LoggableRequestId(std::string_view id);

}  // namespace verdane::api
