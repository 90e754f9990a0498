// The RPC body reader and the command-policy filter on any body: the filter either refuses with
// one of its two plain-text answers, or hands on an allow-listed command whose identity
// parameters come from the token and which the agent line encoder can write.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/request.hpp"
#include "agent/schema/context.hpp"
#include "agent/schema/policy.hpp"
#include "agent/schema/schema.hpp"
#include "api/policy_filter.hpp"
#include "auth/context.hpp"
#include "check.hpp"
#include "support/handler_harness.hpp"

using namespace verdane;

namespace {

// The claims below carry these two values, and the final checks demand them back, so a body that
// names another user or site must not get its own value through.
constexpr std::string_view kUser = "webuser1";
constexpr std::string_view kSite = "/home/webuser1/public_html";

struct Capture {
  // Stays empty unless the middleware calls the next handler with a request in its context, which
  // is how a refusal is told from a pass.
  std::optional<schema::RPCRequest> seen;
};

// Copies the request out of the context, so the checks after the run need not reach into it.
boost::asio::awaitable<void> Remember(Capture& capture, http::Request& req, http::Response&) {
  if (const schema::RPCRequest* rpc = schema::GetRPCRequest(req.ctx)) capture.seen = *rpc;
  co_return;
}

// Builds the key the command table is searched by: {"a", "b"} becomes "a b", and no words give an
// empty string.
std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line.push_back(' ');
    line += word;
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The one-pass reader of the usual bodies gives exactly the general reader's result.
  auto fast = schema::ReadRPCRequest(body);
  auto general = schema::ReadRPCRequestGenerally(body);
  FUZZ_CHECK(fast.has_value() == general.has_value());
  if (fast) {
    FUZZ_CHECK(fast->Command == general->Command);
    // Parameters are compared through their encoded lines; the encoder may refuse them, but then
    // it must refuse both.
    auto fastLine = agent::EncodeRequest({fast->Command, fast->Params});
    auto generalLine = agent::EncodeRequest({general->Command, general->Params});
    FUZZ_CHECK(fastLine.has_value() == generalLine.has_value());
    FUZZ_CHECK(!fastLine || *fastLine == *generalLine);
  } else {
    FUZZ_CHECK(fast.error().Text() == general.error().Text());
  }

  Capture capture;
  testing::Exchange exchange(body);
  auth::Claims claims;
  claims.Username = std::string(kUser);
  claims.SitePath = std::string(kSite);
  exchange.request.ctx = auth::WithClaims({}, claims);
  // The handler writes to `capture` by reference, and the checks below rely on it having finished
  // once Run returns.
  exchange.Run(schema::Middleware(
      [&capture](http::Request& req, http::Response& res) { return Remember(capture, req, res); }));

  if (!capture.seen) {
    FUZZ_CHECK(exchange.response.result_int() == 400);
    FUZZ_CHECK(exchange.response.body() == "INVALID_PARAMS\n" ||
               exchange.response.body() == "UNEXPECTED_CALL\n");
    return 0;
  }
  const auto& config = schema::GetCommandConfig();
  const auto entry = config.find(Joined(capture.seen->Command));
  FUZZ_CHECK(entry != config.end());
  const auto& params = capture.seen->Params;
  if (entry->second.needUser) {
    // `params` is tested first because it is optional and may not be dereferenced when empty.
    FUZZ_CHECK(params && params->at("user") == json::Value(std::string(kUser)));
  }
  if (entry->second.needFiltering) {
    FUZZ_CHECK(params && params->at("site_search") == json::Value(std::string(kSite)));
  }
  auto line = agent::EncodeRequest({capture.seen->Command, capture.seen->Params});
  FUZZ_CHECK(line.has_value());
  // The connection appends the line feed that ends a request, so one inside the line would cut it
  // in two.
  FUZZ_CHECK(line->find('\n') == std::string::npos);
  return 0;
}
