#pragma once

#include <optional>
#include <string_view>

#include "http/handler.hpp"
#include "json/value.hpp"

namespace verdane::api {

// The error envelope: {"status":"error","error":{"code":..,"message":..}} with `status`.
void sendError(http::Response& res, http::beast_http::status status, std::string_view code,
               std::string_view message);

// The success envelope {"status":"success","data":<data>}, status 200.
void sendSuccess(http::Response& res, const json::Value& data);

// The value itself as the body (null when absent), status 200.
void sendResponse(http::Response& res, const std::optional<json::Object>& value);

}  // namespace verdane::api

namespace verdane::http {

// The plain-text error reply: `text` and a line feed, unescaped.
void sendPlainError(Response& res, std::string_view text, beast_http::status status);

}  // namespace verdane::http
