#include "api/metrics.hpp"

#include <memory>
#include <optional>
#include <string>

#include "auth/errors.hpp"
#include "http/router.hpp"
#include "metrics/exposition.hpp"

namespace verdane::api {

namespace {

using http::beast_http::status;

metrics::Route RouteOf(std::string_view path) {
  if (path == "/api/v1/rpc") return metrics::Route::Rpc;
  if (path == "/api/v1/token") return metrics::Route::Token;
  if (path == "/health") return metrics::Route::Health;
  return metrics::Route::Other;
}

// Whether the reply is the plain-text refusal `text`.
bool IsPlainReply(const http::Response& res, std::string_view text) {
  std::string_view body = res.body();
  return body.size() == text.size() + 1 && body.starts_with(text) && body.back() == '\n';
}

// The reason of a refusal, told from the reply the caller got, so that the filters and handlers
// that refuse need no counting of their own.
std::optional<metrics::Refusal> RefusalOf(metrics::Route route, const http::Response& res) {
  using metrics::Refusal;
  if (route != metrics::Route::Token && route != metrics::Route::Rpc) return std::nullopt;
  switch (res.result()) {
    case status::unauthorized:
      if (route == metrics::Route::Token) return Refusal::BadApiKey;
      return IsPlainReply(res, auth::ErrTokenExpired.Text()) ? Refusal::Expired
                                                             : Refusal::NoOrBadToken;
    case status::bad_request:
      return IsPlainReply(res, "UNEXPECTED_CALL") ? Refusal::UnexpectedCall
                                                  : Refusal::InvalidParams;
    case status::payload_too_large:
      return Refusal::TooLarge;
    default:
      return std::nullopt;
  }
}

// Keeps a request counted as in progress until its handler is done, however it ends.
class InFlight {
 public:
  explicit InFlight(metrics::Metrics& metrics) : metrics_(metrics) {
    metrics_.Local().requestsInFlight.Add(1);
  }
  ~InFlight() { metrics_.Local().requestsInFlight.Add(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  metrics::Metrics& metrics_;
};

boost::asio::awaitable<void> Count(std::shared_ptr<const http::Handler> next,
                                   metrics::Metrics* metrics, http::Request& req,
                                   http::Response& res) {
  const metrics::Route route = RouteOf(req.Path());
  {
    InFlight inFlight(*metrics);
    co_await (*next)(req, res);
  }
  metrics::ThreadCounters& counters = metrics->Local();
  counters.CountRequest(route, res.result_int());
  if (auto refusal = RefusalOf(route, res)) {
    counters.refusals[static_cast<std::size_t>(*refusal)].Add(1);
  }
}

boost::asio::awaitable<void> ServeMetrics(const metrics::Metrics* metrics, http::Request&,
                                          http::Response& res) {
  res.set(http::beast_http::field::content_type, metrics::kContentType);
  res.body() = metrics::Render(metrics->Collect());
  co_return;
}

}  // namespace

http::Handler CountRequests(http::Handler next, metrics::Metrics& metrics) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [shared, metrics = &metrics](http::Request& req, http::Response& res) {
    return Count(shared, metrics, req, res);
  };
}

http::Handler MetricsRouter(const metrics::Metrics& metrics) {
  http::RouteTable table;
  table.Handle("GET", "/metrics", [metrics = &metrics](http::Request& req, http::Response& res) {
    return ServeMetrics(metrics, req, res);
  });
  return table.Build();
}

}  // namespace verdane::api
