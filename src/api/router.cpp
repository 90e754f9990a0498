#include "api/server.hpp"

#include "http/router.hpp"

namespace verdane::api {

http::Handler Server::Router() {
  http::RouteTable table;
  table.Handle("GET", "/health",
               [this](http::Request& req, http::Response& res) { return HealthHandler(req, res); });
  return table.Build();
}

}  // namespace verdane::api
