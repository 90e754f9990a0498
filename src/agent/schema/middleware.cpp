#include "agent/schema/middleware.hpp"

#include <memory>
#include <string>

#include "agent/schema/context.hpp"
#include "agent/schema/kept_parts.hpp"
#include "agent/schema/plain_body.hpp"
#include "auth/context.hpp"
#include "http/plain_error.hpp"
#include "json/reader.hpp"

namespace verdane::schema {

namespace {

using http::beast_http::status;

// The command line the allow-list is keyed by: the words joined by single spaces. Built in the
// caller's buffer, which is large enough for every allowed line, so the look-up allocates nothing.
std::string_view JoinWords(const std::vector<std::string>& words, std::string& line) {
  line.clear();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += words[i];
  }
  return line;
}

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

Result<RPCRequest> ReadRPCRequest(std::string_view body) {
  if (auto plain = ReadPlainRPCBody(body)) return std::move(*plain);
  return ReadRPCRequestGenerally(body);
}

Result<RPCRequest> ReadRPCRequestGenerally(std::string_view body) {
  static constexpr std::string_view kFields[] = {"command", "params"};
  auto members = json::ReadRecordFirst(body, kFields);
  if (!members) return Fail(members.error());
  std::optional<std::vector<std::string>> command;
  std::optional<json::Object> params;
  if (*members) {
    for (auto& [name, value] : **members) {
      Status decoded;
      if (json::MemberNameMatches(name, "command")) {
        decoded = json::DecodeTextList("command", std::move(value), command);
      } else if (json::MemberNameMatches(name, "params")) {
        decoded = json::DecodeObjectMerge("params", std::move(value), params);
      }
      if (!decoded) return Fail(decoded.error());
    }
  }
  return RPCRequest{command.value_or(std::vector<std::string>{}), std::move(params)};
}

const Command* FindCommand(const std::vector<std::string>& words) {
  thread_local std::string line;
  const CommandConfig& allowList = GetCommandConfig();
  auto entry = allowList.find(JoinWords(words, line));
  return entry == allowList.end() ? nullptr : &entry->second;
}

void ShapeParams(const Command& entry, std::string_view username, std::string_view sitePath,
                 std::optional<json::Object>& params) {
  if (!entry.needUser && !entry.needFiltering) return;
  if (!params) params.emplace();
  if (entry.needUser) SetParam(*params, "user", json::Value(username));
  if (entry.needFiltering) SetParam(*params, "site_search", json::Value(sitePath));
}

http::Handler Middleware(http::Handler next) {
  // Copies of the filter share one `next`. The coroutine borrows it from the copy that runs it,
  // which the server keeps for as long as it serves: a reference count taken per request would
  // be a cache line written by every I/O thread.
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return
      [shared](http::Request& req, http::Response& res) { return ApplyPolicy(*shared, req, res); };
}

}  // namespace verdane::schema
