#pragma once

#include <optional>
#include <string_view>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"

namespace verdane::api {

// Counts the API's requests: by route and status, the refusals by reason, and those in
// progress. Given to the API's server only when metrics are on. A plain call before and after
// the handler rather than a filter around it: a filter's coroutine frame would cost more than
// all the counting.
class RequestCounter final : public http::RequestObserver {
 public:
  explicit RequestCounter(metrics::Metrics& metrics) : metrics_(metrics) {}
  void Started(http::Request& req, const http::ClientSource& client) override;
  void Finished(const http::Request& req, const http::Response* res) override;

 private:
  metrics::Metrics& metrics_;
};

// What a request is counted under: its route (never the raw path), and for a refused one, the
// reason, told from the reply the caller got.
metrics::Route RouteOf(std::string_view path);
std::optional<metrics::Refusal> RefusalOf(metrics::Route route, const http::Response& res);

// The metrics listener's handler: GET /metrics in the text exposition format; other paths and
// methods get the API's own 404 and 405 answers.
http::Handler MetricsRouter(const metrics::Metrics& metrics);

}  // namespace verdane::api
