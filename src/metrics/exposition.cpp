/*
 * Turns one snapshot of the daemon's counters and gauges into the text a Prometheus scrape reads.
 * Render walks the snapshot in a fixed order and, for each metric, has a Writer append a header
 * and then the samples to a single string, which Take hands over at the end. The label tables
 * serve both Render and the public label functions. Nothing is kept between calls; the numbers
 * come from the snapshot alone.
 */
#include "metrics/exposition.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "logger/escape.hpp"

namespace verdane::metrics {

namespace {

// Indexed by the Route value cast to a number, so the order must follow the enum. With an entry
// too few the array still compiles and the last label is empty.
constexpr std::string_view kRouteLabels[kRouteCount] = {"/health", "/api/v1/token", "/api/v1/rpc",
                                                        "other"};
constexpr std::string_view kRefusalLabels[kRefusalCount] = {
    "no_or_bad_token", "expired", "unexpected_call", "invalid_params", "too_large", "bad_api_key"};
constexpr std::string_view kOutcomeLabels[kAgentOutcomeCount] = {
    "success", "connect_failed", "exchange_failed", "cancelled", "closed"};
// The bucket bounds as written in the `le` label, in seconds.
constexpr std::string_view kLatencyLabels[kLatencyBounds.size()] = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
    "0.25",   "0.5",   "1",      "2.5",   "5",    "10",    "30",   "60"};

}  // namespace

// The index is not checked: the value must lie below kRouteCount.
std::string_view RouteLabel(Route route) {
  return kRouteLabels[static_cast<std::size_t>(route)];
}
std::string_view RefusalLabel(Refusal refusal) {
  return kRefusalLabels[static_cast<std::size_t>(refusal)];
}
std::string_view OutcomeLabel(AgentOutcome outcome) {
  return kOutcomeLabels[static_cast<std::size_t>(outcome)];
}

namespace {

// Collects the output in one string. The caller keeps the order the format needs, a metric's
// Header once and then its samples together; nothing here checks it.
class Writer {
 public:
  void Header(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  template <class T>
  void Sample(std::string_view name, T value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  }
  // A sample with labels; `labels` is already written out, values quoted.
  template <class T>
  void Sample(std::string_view name, std::string_view labels, T value) {
    // Doubled braces are fmt's escape for literal ones: name `m`, labels `a="1"` and value 5 give
    // `m{a="1"} 5`.
    fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
  }
  // Moves the string out, so it is to be the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Seconds from nanoseconds, in decimal worked out in integers: a division in floating point
// would turn a time such as .25 into .2499998.
std::string Seconds(std::uint64_t nanos) {
  constexpr std::uint64_t kPerSecond = 1000000000;
  // Padding to nine digits keeps the fraction's leading zeros: 5000000 gives "0.005000000" and,
  // once trimmed, "0.005".
  std::string text = fmt::format("{}.{:09}", nanos / kPerSecond, nanos % kPerSecond);
  while (text.back() == '0') text.pop_back();
  // Reached with a bare point when the time is a whole number of seconds: "10." becomes "10". The
  // point also stopped the trimming, so the zero of the 10 survives.
  if (text.back() == '.') text.pop_back();
  return text;
}

// What the text exposition format escapes in a label value; every other byte stands for itself.
constexpr logger::EscapeRules kLabelValue =
    logger::EscapeRules("").Letter('\\', '\\').Letter('"', '"').Letter('\n', 'n');

}  // namespace

// A value `a"b` comes out as `a\"b`; the surrounding quotes are left to the caller.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  logger::AppendEscaped(out, value, kLabelValue);
  return out;
}

std::string Render(const Snapshot& s) {
  Writer w;
  w.Header("verdane_proxy_build_info", "gauge", "Version of the running daemon; always 1.");
  // The version is free text and could hold a quote or backslash, so it is escaped; route, refusal
  // and outcome labels come from the fixed tables and need none.
  w.Sample("verdane_proxy_build_info", fmt::format("version=\"{}\"", EscapeLabelValue(s.version)),
           1);

  w.Header("verdane_proxy_http_requests_total", "counter",
           "Requests answered, by route (unrouted paths as \"other\") and status.");
  // One line per entry of the snapshot, so a route and status pair missing there has no sample.
  // The refusal and outcome loops below write every label, zeros included.
  for (const RequestCount& r : s.requests) {
    w.Sample("verdane_proxy_http_requests_total",
             fmt::format("route=\"{}\",status=\"{}\"",
                         kRouteLabels[static_cast<std::size_t>(r.route)], r.status),
             r.count);
  }
  w.Header("verdane_proxy_http_requests_in_flight", "gauge",
           "Requests whose header has arrived and whose reply is not yet made.");
  w.Sample("verdane_proxy_http_requests_in_flight", std::max<std::int64_t>(0, s.requestsInFlight));

  w.Header("verdane_proxy_refusals_total", "counter",
           "Requests refused before reaching the agent, by reason.");
  for (std::size_t i = 0; i < kRefusalCount; ++i) {
    w.Sample("verdane_proxy_refusals_total", fmt::format("reason=\"{}\"", kRefusalLabels[i]),
             s.refusals[i]);
  }

  w.Header("verdane_proxy_agent_exchanges_total", "counter", "Calls to the agent, by outcome.");
  for (std::size_t i = 0; i < kAgentOutcomeCount; ++i) {
    w.Sample("verdane_proxy_agent_exchanges_total",
             fmt::format("outcome=\"{}\"", kOutcomeLabels[i]), s.agentExchanges[i]);
  }
  w.Header("verdane_proxy_agent_exchange_duration_seconds", "histogram",
           "Time of a call to the agent, getting a connection included.");
  // The snapshot counts each bucket on its own, while the format wants each `le` bucket to include
  // all smaller ones: counts 2, 0, 3 are written as 2, 2, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBucketCount; ++i) {
    cumulative += s.agentLatencyBuckets[i];
    // Past the last bound there is no label in the table; that bucket takes the calls slower than
    // every bound and closes the histogram as "+Inf".
    std::string_view bound = i < kLatencyBounds.size() ? kLatencyLabels[i] : "+Inf";
    w.Sample("verdane_proxy_agent_exchange_duration_seconds_bucket",
             fmt::format("le=\"{}\"", bound), cumulative);
  }
  w.Sample("verdane_proxy_agent_exchange_duration_seconds_sum", Seconds(s.agentLatencySumNanos));
  // After the loop the running total covers all buckets, so the count equals the "+Inf" bucket, as
  // the format requires; a count kept separately could differ from it.
  w.Sample("verdane_proxy_agent_exchange_duration_seconds_count", cumulative);

  w.Header("verdane_proxy_agent_connections_open", "gauge",
           "Connections to the agent socket, idle ones included.");
  w.Sample("verdane_proxy_agent_connections_open",
           std::max<std::int64_t>(0, s.agentConnectionsOpen));
  w.Header("verdane_proxy_agent_connections_idle", "gauge",
           "Connections to the agent kept for the next call.");
  w.Sample("verdane_proxy_agent_connections_idle",
           std::max<std::int64_t>(0, s.agentConnectionsIdle));
  w.Header("verdane_proxy_agent_socket_up", "gauge",
           "Whether the agent socket took a connection when last tried: by a call, or by a probe "
           "after 15 s without one. Absent before the first try.");
  // Only the sample depends on the value being there; the header is written either way. Writing 0
  // for an unknown state would read as a socket that is down.
  if (s.agentSocketUp) w.Sample("verdane_proxy_agent_socket_up", *s.agentSocketUp ? 1 : 0);

  w.Header("verdane_proxy_secret_reloads_total", "counter",
           "Loads of the signing secrets, the one at start included, by result.");
  w.Sample("verdane_proxy_secret_reloads_total", "result=\"success\"", s.secretReloadsSucceeded);
  w.Sample("verdane_proxy_secret_reloads_total", "result=\"failure\"", s.secretReloadsFailed);
  w.Header("verdane_proxy_secret_last_reload_success_timestamp_seconds", "gauge",
           "Unix time of the last successful load of the signing secrets; 0 before the first.");
  // Seconds takes the count as nanoseconds. The clamp has to come before the cast, since a
  // negative count would wrap to a huge unsigned number.
  w.Sample(
      "verdane_proxy_secret_last_reload_success_timestamp_seconds",
      Seconds(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.lastSecretReload.count()))));
  w.Header("verdane_proxy_secret_file_age_seconds", "gauge",
           "Seconds since the current secret file was last modified, read at each scrape. Absent "
           "while the file cannot be stat'ed.");
  if (s.secretFileAge) {
    w.Sample("verdane_proxy_secret_file_age_seconds",
             Seconds(static_cast<std::uint64_t>(s.secretFileAge->count())));
  }

  // Without access-log figures both metrics are left out, headers included, rather than shown as
  // zero.
  if (s.accessLog) {
    w.Header("verdane_proxy_access_log_dropped_lines_total", "counter",
             "Access-log lines dropped because the output refused them or took nothing for 1 s.");
    w.Sample("verdane_proxy_access_log_dropped_lines_total", s.accessLog->droppedLines);
    w.Header("verdane_proxy_access_log_failed_writes_total", "counter",
             "Writes of access-log lines to their output that failed.");
    w.Sample("verdane_proxy_access_log_failed_writes_total", s.accessLog->failedWrites);
  }
  return w.Take();
}

}  // namespace verdane::metrics
