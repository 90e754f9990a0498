#pragma once

#include "http/handler.hpp"
#include "metrics/metrics.hpp"

namespace verdane::api {

// Counts every request that `next` answers: by route and status, the refusals by reason, and
// those in progress. Put around the API's router only when metrics are on; `metrics` must
// outlive the handler.
http::Handler CountRequests(http::Handler next, metrics::Metrics& metrics);

// The metrics listener's handler: GET /metrics in the text exposition format; other paths and
// methods get the API's own 404 and 405 answers.
http::Handler MetricsRouter(const metrics::Metrics& metrics);

}  // namespace verdane::api
