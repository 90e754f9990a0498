/*
 * Checks routing without a network: a table of routes is built into one handler, and requests made
 * in memory are run through it on a private io_context. The handlers and filters append their
 * names to the reply's body, so the body shows which of them ran and in what order.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace verdane::http {
namespace {

namespace asio = boost::asio;

Handler Named(std::string name) {
  // The coroutine reads name from the closure, not from a copy in its frame, so the handler object
  // must outlive the awaitable it returns.
  return [name](Request&, Response& res) -> asio::awaitable<void> {
    res.body() += name;
    co_return;
  };
}

// A filter that records that it ran by marking the body, then passes on.
Filter Mark(std::string mark) {
  return [mark](Handler next) -> Handler {
    return [mark, next](Request& req, Response& res) -> asio::awaitable<void> {
      res.body() += mark;
      co_await next(req, res);
    };
  };
}

Response Dispatch(const Handler& handler, std::string_view method, std::string_view target) {
  asio::io_context ioc;
  Request req;
  req.header.method_string(method);
  req.header.target(target);
  // The handlers here leave the status alone, so a matched route shows up as 200.
  Response res{beast_http::status::ok, 11};
  // req, res and handler are held by reference, which works because run() drives the coroutine to
  // its end before this function returns.
  auto done = asio::co_spawn(ioc, handler(req, res), asio::use_future);
  ioc.run();
  // Rethrows whatever the handler threw, so a failure is not mistaken for an empty reply.
  done.get();
  return res;
}

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    table_.Handle("GET", "/health", Named("health"));
    table_.Handle("POST", "/api/v1/token", Named("token"));
    table_.Handle("POST", "/api/v1/rpc", Named("rpc"), {Mark("[outer]"), Mark("[inner]")});
    handler_ = table_.Build();
  }
  RouteTable table_;
  Handler handler_;
};

// Matching is exact on method and path; only the query string is ignored.
TEST_F(RouteTableTest, DispatchesByExactMethodAndPath) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body, allow;
  };
  // A known path with the wrong method gives 405 and names the right one in Allow, also for HEAD
  // on a GET route. "get" and PROPFIND give 405 without Allow, even on an unknown path, where PUT
  // gives 404. "%74oken" would decode to "token", so its 404 shows that paths are compared
  // undecoded.
  const Case cases[] = {
      {"GET", "/health", 200, "health", ""},
      {"GET", "/health?probe=1", 200, "health", ""},
      {"POST", "/api/v1/token", 200, "token", ""},
      {"GET", "/health/", 404, "404 page not found\n", ""},
      {"GET", "/HEALTH", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/%74oken", 404, "404 page not found\n", ""},
      {"GET", "//health", 404, "404 page not found\n", ""},
      {"PUT", "/nowhere", 404, "404 page not found\n", ""},
      {"HEAD", "/health", 405, "", "GET"},
      {"POST", "/health", 405, "", "GET"},
      {"GET", "/api/v1/rpc", 405, "", "POST"},
      {"get", "/health", 405, "", ""},
      {"PROPFIND", "/nowhere", 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Response res = Dispatch(handler_, c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    // A missing field reads as an empty string, so "" in the table also stands for no Allow at
    // all.
    EXPECT_EQ(res[beast_http::field::allow], c.allow);
    if (c.status == 404) {
      EXPECT_EQ(res[beast_http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
    if (c.status == 405) {
      EXPECT_EQ(res[beast_http::field::content_type], "");
    }
  }
}

// A route's filters run outermost first, and only once that route matched.
TEST_F(RouteTableTest, FiltersRunInOrderOnlyForTheirRoute) {
  // The first filter listed is the outermost: it marks the body, then awaits the second, which
  // awaits the handler.
  EXPECT_EQ(Dispatch(handler_, "POST", "/api/v1/rpc").body(), "[outer][inner]rpc");
  EXPECT_EQ(Dispatch(handler_, "POST", "/api/v1/token").body(), "token");
}

}  // namespace
}  // namespace verdane::http
