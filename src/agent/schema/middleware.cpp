#include "agent/schema/middleware.hpp"

#include <string>

#include "agent/schema/context.hpp"
#include "auth/context.hpp"
#include "http/plain_error.hpp"
#include "json/reader.hpp"

namespace verdane::schema {

namespace {

using http::beast_http::status;

std::string JoinWords(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += words[i];
  }
  return line;
}

}  // namespace

Result<RPCRequest> ReadRPCRequest(std::string_view body) {
  static constexpr std::string_view kFields[] = {"command", "params"};
  auto members = json::ReadRecordFirst(body, kFields);
  if (!members) return Fail(members.error());
  std::optional<std::vector<std::string>> command;
  std::optional<json::Object> params;
  if (*members) {
    for (const auto& [name, value] : **members) {
      Status decoded;
      if (json::MemberNameMatches(name, "command")) {
        decoded = json::DecodeTextList("command", value, command);
      } else if (json::MemberNameMatches(name, "params")) {
        decoded = json::DecodeObjectMerge("params", value, params);
      }
      if (!decoded) return Fail(decoded.error());
    }
  }
  return RPCRequest{command.value_or(std::vector<std::string>{}), std::move(params)};
}

void ShapeParams(const Command& entry, std::string_view username, std::string_view sitePath,
                 std::optional<json::Object>& params) {
  if (!entry.needUser && !entry.needFiltering) return;
  if (!params) params.emplace();
  if (entry.needUser) (*params)["user"] = json::Value(username);
  if (entry.needFiltering) (*params)["site_search"] = json::Value(sitePath);
}

http::Handler Middleware(http::Handler next) {
  return [next = std::move(next)](http::Request& req,
                                  http::Response& res) -> boost::asio::awaitable<void> {
    auto body = co_await req.ReadBody();
    if (!body) {
      if (Is(body.error(), http::ErrBodyTooLarge)) {
        http::sendPlainError(res, "REQUEST_TOO_LARGE", status::payload_too_large);
      } else {
        http::sendPlainError(res, "INVALID_PARAMS", status::bad_request);
      }
      co_return;
    }
    auto rpc = ReadRPCRequest(*body);
    if (!rpc) {
      http::sendPlainError(res, "INVALID_PARAMS", status::bad_request);
      co_return;
    }
    auto claims = auth::ClaimsFromContext(req.ctx);
    if (!claims) {
      http::sendPlainError(res, "MISSING_CLAIMS", status::unauthorized);
      co_return;
    }
    const CommandConfig& allowList = GetCommandConfig();
    auto entry = allowList.find(JoinWords(rpc->Command));
    if (entry == allowList.end()) {
      http::sendPlainError(res, "UNEXPECTED_CALL", status::bad_request);
      co_return;
    }
    ShapeParams(entry->second, claims->Username, claims->SitePath, rpc->Params);
    req.ctx = setRPCRequest(req.ctx, std::move(*rpc));
    co_await next(req, res);
  };
}

}  // namespace verdane::schema
