#include "api/server.hpp"

namespace verdane::api {

// Answers whenever the process serves HTTP; it deliberately consults neither the agent nor the
// secrets, so a probe never depends on them.
boost::asio::awaitable<void> Server::HealthHandler(http::Request&, http::Response& res) {
  res.set(http::beast_http::field::content_type, "application/json");
  res.result(http::beast_http::status::ok);
  res.body() = "{\"status\":\"ok\"}\n";
  return http::Answered();
}

}  // namespace verdane::api
