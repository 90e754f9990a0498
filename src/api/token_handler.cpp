#include <optional>
#include <string>

#include "api/replies.hpp"
#include "api/server.hpp"
#include "auth/authenticator.hpp"
#include "json/reader.hpp"
#include "logger/logger.hpp"

namespace verdane::api {

namespace {

using http::beast_http::status;

struct TokenRequest {
  std::optional<std::string> Username;
  std::optional<std::string> SitePath;
};

Result<TokenRequest> ReadTokenRequest(std::string_view body) {
  static constexpr std::string_view kFields[] = {"username", "site_path"};
  auto members = json::ReadRecordFirst(body, kFields);
  if (!members) return Fail(members.error());
  TokenRequest request;
  if (!*members) return request;
  for (const auto& [name, value] : **members) {
    Status decoded;
    if (json::MemberNameMatches(name, "username")) {
      decoded = json::DecodeText("username", value, request.Username);
    } else if (json::MemberNameMatches(name, "site_path")) {
      decoded = json::DecodeText("site_path", value, request.SitePath);
    }
    if (!decoded) return Fail(decoded.error());
  }
  return request;
}

}  // namespace

boost::asio::awaitable<void> Server::TokenHandler(http::Request& req, http::Response& res) {
  // The key is checked before anything of the body is read, so a caller without it learns
  // nothing about how its body would have been taken.
  auto key = req.header.find("X-API-Key");
  if (!auth_.ValidateAPIKey(key == req.header.end() ? std::string_view{}
                                                    : std::string_view(key->value()))) {
    sendError(res, status::unauthorized, "UNAUTHORIZED", "Invalid API key");
    co_return;
  }
  auto body = co_await req.ReadBody();
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      sendError(res, status::payload_too_large, "REQUEST_TOO_LARGE", "Request body too large");
    } else {
      sendError(res, status::bad_request, "INVALID_PARAMS", "Invalid request format");
    }
    co_return;
  }
  auto request = ReadTokenRequest(*body);
  if (!request) {
    sendError(res, status::bad_request, "INVALID_PARAMS", "Invalid request format");
    co_return;
  }
  if (request->Username.value_or("").empty()) {
    sendError(res, status::bad_request, "INVALID_PARAMS", "Username is required");
    co_return;
  }
  if (request->SitePath.value_or("").empty()) {
    sendError(res, status::bad_request, "INVALID_PARAMS", "SitePath is required");
    co_return;
  }
  auto token = auth_.GenerateToken(*request->Username, *request->SitePath);
  if (!token) {
    // The caller gets the fixed message; the cause goes to the log alone.
    logger::S().Errorf("Failed to generate token: {}", token.error().Text());
    sendError(res, status::internal_server_error, "INTERNAL_ERROR", "Failed to generate token");
    co_return;
  }
  // An issued token is base64url text and dots, which stand in a JSON string as they are.
  std::string data;
  data.reserve(token->size() + 12);
  data.append(R"({"token":")").append(*token).append(R"("})");
  sendSuccessWritten(res, data);
}

}  // namespace verdane::api
