#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace verdane::http {

// A fixed route table: exact method and byte-for-byte path matching (no trailing-slash,
// letter-case or percent-escape tolerance; the query string plays no part). Built once before
// serving and read-only afterwards, so any number of requests dispatch through it at once.
class RouteTable {
 public:
  // Registers `handler` for `method` on `path`, behind `filters` (outermost first). The filters
  // run only for this route and only after it has matched.
  void Handle(std::string method, std::string path, Handler handler,
              const std::vector<Filter>& filters = {});

  // The dispatching handler: unknown methods get an empty 405 without Allow, unrouted paths the
  // plain-text 404, a routed path asked with another method an empty 405 with one Allow line
  // per registered method.
  Handler Build() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  static boost::asio::awaitable<void> Dispatch(const std::vector<Route>& routes, Request& req,
                                               Response& res);

  std::vector<Route> routes_;
};

}  // namespace verdane::http
