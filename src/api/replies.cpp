#include "api/replies.hpp"

#include <string>

#include "json/writer.hpp"

namespace verdane::api {

namespace {

constexpr std::string_view kOpening = R"({"status":"success","data":)";

// Every JSON reply is one line: the value, then a line feed, sent in one write. A value that
// could not be serialised (never the case for what the handlers pass) leaves the body empty.
void WriteJson(http::Response& res, http::beast_http::status status, std::string body) {
  if (!body.empty()) body.push_back('\n');
  res.set(http::beast_http::field::content_type, "application/json");
  res.result(status);
  res.body() = std::move(body);
}

}  // namespace

void sendError(http::Response& res, http::beast_http::status status, std::string_view code,
               std::string_view message) {
  std::string body = R"({"status":"error","error":{"code":)";
  json::AppendString(body, code);
  body += R"(,"message":)";
  json::AppendString(body, message);
  body += "}}";
  WriteJson(res, status, std::move(body));
}

void sendSuccess(http::Response& res, const json::Value& data) {
  std::string written;
  if (!json::AppendValue(written, data)) {
    WriteJson(res, http::beast_http::status::ok, std::string{});
    return;
  }
  sendSuccessWritten(res, written);
}

void sendSuccessWritten(http::Response& res, std::string_view data) {
  std::string body;
  // The closing brace and the line feed included: the body is put together without a copy.
  body.reserve(kOpening.size() + data.size() + 2);
  body.append(kOpening).append(data).push_back('}');
  WriteJson(res, http::beast_http::status::ok, std::move(body));
}

std::string& startSuccessWritten(http::Response& res) {
  res.body().assign(kOpening);
  return res.body();
}

void finishSuccessWritten(http::Response& res) {
  res.body().push_back('}');
  WriteJson(res, http::beast_http::status::ok, std::move(res.body()));
}

void sendResponse(http::Response& res, std::optional<json::Object> value) {
  std::string body;
  if (!value) {
    body = "null";
  } else if (!json::AppendObject(body, *value)) {
    body.clear();
  }
  sendWrittenResponse(res, std::move(body));
}

void sendWrittenResponse(http::Response& res, std::string text) {
  WriteJson(res, http::beast_http::status::ok, std::move(text));
}

}  // namespace verdane::api
