#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "json/value.hpp"

namespace verdane::api {

// The error envelope: {"status":"error","error":{"code":..,"message":..}} with `status`.
void sendError(http::Response& res, http::beast_http::status status, std::string_view code,
               std::string_view message);

// The success envelope {"status":"success","data":<data>}, status 200.
void sendSuccess(http::Response& res, const json::Value& data);

// The same around `data`, a value already written as compact JSON text.
void sendSuccessWritten(http::Response& res, std::string_view data);

// The same written in place: the body, holding the envelope's opening, for the data to be
// appended to; then the envelope closed around it. The body's storage is used as it stands.
std::string& startSuccessWritten(http::Response& res);
void finishSuccessWritten(http::Response& res);

// The value itself as the body (null when absent), status 200.
void sendResponse(http::Response& res, std::optional<json::Object> value);

// A value already written as compact JSON text as the body, status 200; an empty text (a value
// that could not be written) leaves the body empty.
void sendWrittenResponse(http::Response& res, std::string text);

}  // namespace verdane::api
