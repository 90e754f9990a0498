#pragma once

#include <string>
#include <string_view>

#include "metrics/metrics.hpp"

namespace verdane::metrics {

// The media type of what Render writes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The snapshot in the Prometheus text exposition format 0.0.4: one HELP and TYPE line per
// metric, every name starting with "verdane_proxy_". Gauges that only a moment's skew between
// threads could take below zero are written as zero.
std::string Render(const Snapshot& snapshot);

// The words a route, a refusal and an agent outcome are labelled with, which the access log
// uses too, so that a line and a counter name one thing the same way.
std::string_view RouteLabel(Route route);
std::string_view RefusalLabel(Refusal refusal);
std::string_view OutcomeLabel(AgentOutcome outcome);

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace verdane::metrics
