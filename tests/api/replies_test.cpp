#include "api/replies.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/server.hpp"
#include "http/plain_error.hpp"

namespace verdane::api {
namespace {

using http::beast_http::field;
using http::beast_http::status;

// The error envelope: fixed member order, no request_id, one line feed.
TEST(RepliesTest, ErrorEnvelopeBytes) {
  http::Response res;
  sendError(res, status::bad_request, "INVALID_PARAMS", "Invalid request format");
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res[field::content_type], "application/json");
  EXPECT_EQ(res.body(),
            "{\"status\":\"error\",\"error\":{\"code\":\"INVALID_PARAMS\",\"message\":\"Invalid "
            "request format\"}}\n");
}

// The success envelope wraps the payload under "data".
TEST(RepliesTest, SuccessEnvelopeBytes) {
  http::Response res;
  sendSuccess(res, json::Value(json::Object{{"token", json::Value("a.b.c")}}));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "{\"status\":\"success\",\"data\":{\"token\":\"a.b.c\"}}\n");
}

// A bare reply is the object itself, members sorted and HTML-safe; an absent one is null.
TEST(RepliesTest, BareReplyIsTheValueItself) {
  http::Response res;
  sendResponse(res, json::Object{{"zeta", json::Value("<")}, {"alpha", json::Value(1.0)}});
  EXPECT_EQ(res.body(), "{\"alpha\":1,\"zeta\":\"\\u003c\"}\n");
  EXPECT_EQ(res[field::content_type], "application/json");

  http::Response none;
  sendResponse(none, std::nullopt);
  EXPECT_EQ(none.result_int(), 200);
  EXPECT_EQ(none.body(), "null\n");
}

// The plain-text reply is the text unescaped, a line feed, text/plain and nosniff; an earlier
// Content-Length does not survive it.
TEST(RepliesTest, PlainErrorBytes) {
  http::Response res;
  res.set(field::content_length, "99");
  http::sendPlainError(res, "UNEXPECTED_CALL", status::bad_request);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "UNEXPECTED_CALL\n");
  EXPECT_EQ(res.body().size(), 16u);
  EXPECT_EQ(res[field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.count(field::content_length), 0u);
}

}  // namespace
}  // namespace verdane::api
