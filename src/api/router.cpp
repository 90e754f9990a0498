#include "http/router.hpp"
#include "api/policy_filter.hpp"
#include "api/server.hpp"
#include "auth/authenticator.hpp"

namespace verdane::api {

http::Handler Server::Router() {
  http::RouteTable table;
  table.Handle("GET", "/health",
               [this](http::Request& req, http::Response& res) { return HealthHandler(req, res); });
  table.Handle("POST", "/api/v1/token",
               [this](http::Request& req, http::Response& res) { return TokenHandler(req, res); });
  // The token is checked before the body is even read; the policy filter then needs the claims.
  table.Handle("POST", "/api/v1/rpc",
               [this](http::Request& req, http::Response& res) { return RPCHandler(req, res); },
               {[this](http::Handler next) { return auth_.Middleware(std::move(next)); },
                schema::Middleware});
  return table.Build();
}

}  // namespace verdane::api
