#pragma once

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
  void Started(const http::Request& req) override;
  void Finished(const http::Request& req, const http::Response* res) override;

 private:
  metrics::Metrics& metrics_;
};

// The metrics listener's handler: GET /metrics in the text exposition format; other paths and
// methods get the API's own 404 and 405 answers.
http::Handler MetricsRouter(const metrics::Metrics& metrics);

}  // namespace verdane::api
