/*
 * Sorts finished requests by route and, when they were refused, by reason, and adds them to the
 * calling thread's counters. RouteOf and RefusalOf keep no state and work from the path and the
 * reply alone, so the access log can use them too and names a request just as the counters do.
 * MetricsRouter serves the collected counters as text.
 */
#include "api/metrics.hpp"

#include <optional>
#include <string_view>

#include "auth/errors.hpp"
#include "http/router.hpp"
#include "metrics/exposition.hpp"

namespace verdane::api {

namespace {

using http::beast_http::status;

// Whether the reply is the plain-text refusal `text`.
bool IsPlainReply(const http::Response& res, std::string_view text) {
  std::string_view body = res.body();
  // The size is compared first, so the body holds at least one byte when back() is reached.
  return body.size() == text.size() + 1 && body.starts_with(text) && body.back() == '\n';
}

}  // namespace

metrics::Route RouteOf(std::string_view path) {
  // Paths are compared whole: "/health/" counts as Other.
  if (path == "/api/v1/rpc") return metrics::Route::Rpc;
  if (path == "/api/v1/token") return metrics::Route::Token;
  if (path == "/health") return metrics::Route::Health;
  return metrics::Route::Other;
}

// The reason of a refusal, told from the reply the caller got, so that the filters and handlers
// that refuse need no counting of their own.
std::optional<metrics::Refusal> RefusalOf(metrics::Route route, const http::Response& res) {
  using metrics::Refusal;
  if (route != metrics::Route::Token && route != metrics::Route::Rpc) return std::nullopt;
  switch (res.result()) {
    case status::unauthorized:
      if (route == metrics::Route::Token) return Refusal::BadApiKey;
      // The reply's text is what tells the two cases apart, so a change to how this error is sent
      // would move expired tokens to NoOrBadToken.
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

namespace {

boost::asio::awaitable<void> ServeMetrics(const metrics::Metrics* metrics, http::Request&,
                                          http::Response& res) {
  res.set(http::beast_http::field::content_type, metrics::kContentType);
  res.body() = metrics::Render(metrics->Collect());
  co_return;
}

}  // namespace

void RequestCounter::Started(http::Request&, const http::ClientSource&) {
  metrics_.Local().requestsInFlight.Add(1);
}

void RequestCounter::Finished(const http::Request& req, const http::Response* res) {
  metrics::ThreadCounters& counters = metrics_.Local();
  // Taken back before the check for a reply, so that a request closed without one does not stay in
  // flight.
  counters.requestsInFlight.Add(-1);
  if (res == nullptr) return;  // no reply goes out
  const metrics::Route route = RouteOf(req.Path());
  counters.CountRequest(route, res->result_int());
  if (auto refusal = RefusalOf(route, *res)) {
    counters.refusals[static_cast<std::size_t>(*refusal)].Add(1);
  }
}

http::Handler MetricsRouter(const metrics::Metrics& metrics) {
  http::RouteTable table;
  // The lambda is no coroutine itself: it passes the pointer on as an argument, which the
  // coroutine keeps in its own frame. The metrics must outlive the handler.
  table.Handle("GET", "/metrics", [metrics = &metrics](http::Request& req, http::Response& res) {
    return ServeMetrics(metrics, req, res);
  });
  return table.Build();
}

}  // namespace verdane::api
