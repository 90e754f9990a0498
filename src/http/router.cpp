#include "http/router.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "http/plain_error.hpp"

namespace verdane::http {

namespace {

constexpr std::array<std::string_view, 9> kKnownMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

}  // namespace

void RouteTable::Handle(std::string method, std::string path, Handler handler,
                        const std::vector<Filter>& filters) {
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) handler = (*it)(std::move(handler));
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

boost::asio::awaitable<void> RouteTable::Dispatch(const std::vector<Route>& routes, Request& req,
                                                  Response& res) {
  // Not a coroutine: the matched route's awaitable is handed back as it is.
  std::string_view method = req.header.method_string();
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), method) == kKnownMethods.end()) {
    res.result(beast_http::status::method_not_allowed);
    return Answered();
  }
  std::string_view path = req.Path();
  bool pathKnown = false;
  for (const Route& route : routes) {
    if (route.path != path) continue;
    pathKnown = true;
    if (route.method == method) return route.handler(req, res);
  }
  if (!pathKnown) {
    sendPlainError(res, "404 page not found", beast_http::status::not_found);
    return Answered();
  }
  res.result(beast_http::status::method_not_allowed);
  for (const Route& route : routes) {
    if (route.path == path) res.insert(beast_http::field::allow, route.method);
  }
  return Answered();
}

Handler RouteTable::Build() const {
  // Copies of the handler share one table; the dispatch borrows it from the copy that runs it,
  // which the server keeps for as long as it serves.
  auto routes = std::make_shared<const std::vector<Route>>(routes_);
  return [routes](Request& req, Response& res) { return Dispatch(*routes, req, res); };
}

}  // namespace verdane::http
