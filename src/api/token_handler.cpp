#include "api/replies.hpp"
#include "api/server.hpp"
#include "api/token_request.hpp"
#include "auth/authenticator.hpp"
#include "logger/logger.hpp"

namespace verdane::api {

namespace {

using http::beast_http::status;

}  // namespace

// Decides at once unless the body is still on its way: a usual request costs no coroutine frame.
boost::asio::awaitable<void> Server::TokenHandler(http::Request& req, http::Response& res) {
  // The key is checked before anything of the body is read, so a caller without it learns
  // nothing about how its body would have been taken.
  auto key = req.header.find("X-API-Key");
  if (!auth_.ValidateAPIKey(key == req.header.end() ? std::string_view{}
                                                    : std::string_view(key->value()))) {
    sendError(res, status::unauthorized, "UNAUTHORIZED", "Invalid API key");
    return http::Answered();
  }
  if (const auto* body = req.BodyIfArrived()) {
    IssueToken(*body, res);
    return http::Answered();
  }
  return IssueTokenOnceRead(req, res);
}

boost::asio::awaitable<void> Server::IssueTokenOnceRead(http::Request& req, http::Response& res) {
  IssueToken(co_await req.ReadBody(), res);
}

void Server::IssueToken(const Result<std::string>& body, http::Response& res) const {
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      sendError(res, status::payload_too_large, "REQUEST_TOO_LARGE", "Request body too large");
    } else {
      sendError(res, status::bad_request, "INVALID_PARAMS", "Invalid request format");
    }
    return;
  }
  DecodedTokenTexts decoded;
  auto request = ReadTokenRequest(*body, decoded);
  if (!request) {
    sendError(res, status::bad_request, "INVALID_PARAMS", "Invalid request format");
    return;
  }
  if (request->Username.empty()) {
    sendError(res, status::bad_request, "INVALID_PARAMS", "Username is required");
    return;
  }
  if (request->SitePath.empty()) {
    sendError(res, status::bad_request, "INVALID_PARAMS", "SitePath is required");
    return;
  }
  // The token goes straight into the reply's body: an issued token is base64url text and dots,
  // which stand in a JSON string as they are.
  std::string& data = startSuccessWritten(res);
  data.append(R"({"token":")");
  if (auto issued = auth_.AppendToken(data, request->Username, request->SitePath); !issued) {
    // The caller gets the fixed message; the cause goes to the log alone.
    logger::S().Errorf("Failed to generate token: {}", issued.error().Text());
    sendError(res, status::internal_server_error, "INTERNAL_ERROR", "Failed to generate token");
    return;
  }
  data.append(R"("})");
  finishSuccessWritten(res);
}

}  // namespace verdane::api
