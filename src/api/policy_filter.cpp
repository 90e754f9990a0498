#include "api/policy_filter.hpp"

#include <memory>
#include <string>
#include <utility>

#include "agent/schema/context.hpp"
#include "agent/schema/policy.hpp"
#include "auth/context.hpp"
#include "http/plain_error.hpp"

namespace verdane::schema {

namespace {

using http::beast_http::status;

// Everything after the body: a refusal answered at once, or the shaped request handed to `next`,
// whose awaitable is handed back.
boost::asio::awaitable<void> Shape(const http::Handler& next, http::Request& req,
                                   http::Response& res, const Result<std::string>& body) {
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      http::sendPlainError(res, "REQUEST_TOO_LARGE", status::payload_too_large);
    } else {
      http::sendPlainError(res, "INVALID_PARAMS", status::bad_request);
    }
    return http::Answered();
  }
  auto rpc = ReadRPCRequest(*body);
  if (!rpc) {
    http::sendPlainError(res, "INVALID_PARAMS", status::bad_request);
    return http::Answered();
  }
  auto claims = auth::ClaimsFromContext(req.ctx);
  if (!claims) {
    http::sendPlainError(res, "MISSING_CLAIMS", status::unauthorized);
    return http::Answered();
  }
  const Command* entry = FindCommand(rpc->Command);
  if (entry == nullptr) {
    http::sendPlainError(res, "UNEXPECTED_CALL", status::bad_request);
    return http::Answered();
  }
  ShapeParams(*entry, claims->Username, claims->SitePath, rpc->Params);
  req.ctx = setRPCRequest(req.ctx, std::move(*rpc), req.header.get_allocator());
  return next(req, res);
}

boost::asio::awaitable<void> ShapeOnceRead(const http::Handler& next, http::Request& req,
                                           http::Response& res) {
  const auto body = co_await req.ReadBody();
  co_await Shape(next, req, res, body);
}

// A body that came with its header, as a usual one does, costs no coroutine frame here.
boost::asio::awaitable<void> ApplyPolicy(const http::Handler& next, http::Request& req,
                                         http::Response& res) {
  if (const auto* body = req.BodyIfArrived()) return Shape(next, req, res, *body);
  return ShapeOnceRead(next, req, res);
}

}  // namespace

http::Handler Middleware(http::Handler next) {
  // Copies of the filter share one `next`. The coroutine borrows it from the copy that runs it,
  // which the server keeps for as long as it serves: a reference count taken per request would
  // be a cache line written by every I/O thread.
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return
      [shared](http::Request& req, http::Response& res) { return ApplyPolicy(*shared, req, res); };
}

}  // namespace verdane::schema
