#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/request.hpp"
#include "agent/schema/context.hpp"
#include "agent/schema/plain_body.hpp"
#include "agent/schema/policy.hpp"
#include "api/policy_filter.hpp"
#include "auth/context.hpp"
#include "support/handler_harness.hpp"
#include "support/one_edit.hpp"
#include "support/vectors.hpp"

namespace verdane::schema {
namespace {

using testing::Exchange;

// The stage after the filter: remembers the shaped request it was handed.
struct Capture {
  std::optional<RPCRequest> seen;
  http::Handler Handler() {
    return [this](http::Request& req, http::Response&) -> boost::asio::awaitable<void> {
      const RPCRequest* rpc = GetRPCRequest(req.ctx);
      if (rpc != nullptr) seen = *rpc;
      co_return;
    };
  }
};

auth::Claims Caller(std::string username, std::string sitePath) {
  auth::Claims claims;
  claims.Username = std::move(username);
  claims.SitePath = std::move(sitePath);
  return claims;
}

// Every reference body either reaches the agent as exactly the expected line or is refused with
// the expected plain-text answer, whether it comes with the header or after it.
TEST(CommandPolicyTest, ReferenceBodies) {
  for (const auto& vector : testing::LoadVectors("rpc-bodies.jsonl")) {
    for (bool later : {false, true}) {
      SCOPED_TRACE(vector.Text("name") + (later ? ", body later" : ""));
      Capture capture;
      Exchange exchange(vector.Bytes("body_b64"));
      exchange.body.arrivesLater = later;
      exchange.request.ctx =
          auth::WithClaims({}, Caller(vector.Text("username"), vector.Text("site_path")));
      exchange.Run(Middleware(capture.Handler()));

      const std::string outcome = vector.Text("outcome");
      if (outcome == "ok") {
        ASSERT_TRUE(capture.seen);
        auto line = agent::EncodeRequest({capture.seen->Command, capture.seen->Params});
        ASSERT_TRUE(line) << line.error().Text();
        EXPECT_EQ(*line + "\n", vector.Bytes("agent_line_b64"));
        continue;
      }
      EXPECT_FALSE(capture.seen);
      EXPECT_EQ(exchange.response.result_int(), 400);
      EXPECT_EQ(exchange.response.body(),
                outcome == "invalid_params" ? "INVALID_PARAMS\n" : "UNEXPECTED_CALL\n");
    }
  }
}

// Identity always comes from the token; members the entry does not set pass as sent.
TEST(CommandPolicyTest, ShapesParametersByEntry) {
  struct Case {
    const char* body;
    const char* line;
  } cases[] = {
      {R"({"command":["config","show"]})",
       R"({"command":["config","show"],"params":{"user":"u1"}})"},
      {R"({"command":["proactive","list"],"params":{"limit":10}})",
       R"({"command":["proactive","list"],"params":{"limit":10,"site_search":"/home/u1","user":"u1"}})"},
      {R"({"command":["malware","read"],"params":{"user":"other","site_search":"/x"}})",
       R"({"command":["malware","read"],"params":{"site_search":"/x","user":"u1"}})"},
      {R"({"command":["get-package-versions"],"params":{"user":"a","site_search":"/b"}})",
       R"({"command":["get-package-versions"],"params":{"site_search":"/b","user":"a"}})"},
      {R"({"command":["get-package-versions"]})",
       R"({"command":["get-package-versions"],"params":null})"},
      // One word holding the space is admitted and passed on as that one word.
      {R"({"command":["malware read"]})", R"({"command":["malware read"],"params":{"user":"u1"}})"},
      // Member names match without regard to case; "User" stays a member of its own.
      {R"({"Command":["config","show"],"PARAMS":{"User":"x"}})",
       R"({"command":["config","show"],"params":{"User":"x","user":"u1"}})"},
      {R"({"command":["config","show"],"params":{"n":9007199254740993}})",
       R"({"command":["config","show"],"params":{"n":9007199254740992,"user":"u1"}})"},
      // A member the request does not name is never read as numbers.
      {R"({"command":["config","show"],"extra":1e400})",
       R"({"command":["config","show"],"params":{"user":"u1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Capture capture;
    Exchange exchange(c.body);
    exchange.request.ctx = auth::WithClaims({}, Caller("u1", "/home/u1"));
    exchange.Run(Middleware(capture.Handler()));
    ASSERT_TRUE(capture.seen) << exchange.response.body();
    auto line = agent::EncodeRequest({capture.seen->Command, capture.seen->Params});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
  }
}

// Refusals come in a fixed order: unreadable body, missing claims, command not allowed.
TEST(CommandPolicyTest, RefusalsAndTheirOrder) {
  struct Case {
    const char* body;
    bool withClaims;
    std::size_t limit;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"command":"config show"})", true, 1 << 20, 400, "INVALID_PARAMS\n"},
      {R"({"command":["config","show"],"params":[]})", true, 1 << 20, 400, "INVALID_PARAMS\n"},
      {R"({"command":["config","show"],"params":{"n":1e400}})", true, 1 << 20, 400,
       "INVALID_PARAMS\n"},
      {R"({"command":"config show"})", false, 1 << 20, 400, "INVALID_PARAMS\n"},
      {R"({"command":["config","show"]})", false, 1 << 20, 401, "MISSING_CLAIMS\n"},
      {R"({"command":["nope"]})", false, 1 << 20, 401, "MISSING_CLAIMS\n"},
      {R"({"command":["Config","show"]})", true, 1 << 20, 400, "UNEXPECTED_CALL\n"},
      {R"({"command":["malware","","read"]})", true, 1 << 20, 400, "UNEXPECTED_CALL\n"},
      {R"({"command":["malware","read",""]})", true, 1 << 20, 400, "UNEXPECTED_CALL\n"},
      {R"({"command":[]})", true, 1 << 20, 400, "UNEXPECTED_CALL\n"},
      {R"({"command":null})", true, 1 << 20, 400, "UNEXPECTED_CALL\n"},
      {R"({})", true, 1 << 20, 400, "UNEXPECTED_CALL\n"},
      {R"({"command":["config","show"]})", true, 8, 413, "REQUEST_TOO_LARGE\n"},
  };
  for (const auto& c : cases) {
    for (bool later : {false, true}) {
      SCOPED_TRACE(std::string(c.body) + (later ? ", body later" : ""));
      Capture capture;
      Exchange exchange(c.body, c.limit);
      exchange.body.arrivesLater = later;
      if (c.withClaims) exchange.request.ctx = auth::WithClaims({}, Caller("u1", "/home/u1"));
      exchange.Run(Middleware(capture.Handler()));
      EXPECT_FALSE(capture.seen);
      EXPECT_EQ(exchange.response.result_int(), c.status);
      EXPECT_EQ(exchange.response.body(), c.answer);
      EXPECT_EQ(exchange.response[http::beast_http::field::content_type],
                "text/plain; charset=utf-8");
    }
  }
}

// The one-pass body reader and the general one agree on every body one edit away from a usual
// one (a byte replaced, inserted or removed anywhere): the same failure, or the same command and
// the same agent line.
TEST(CommandPolicyTest, BodyReadersAgree) {
  const std::string seeds[] = {
      R"({"command":["config","show"],"params":{"a":1,"b":"x","c":true,"d":null,"e":-20}})",
      R"( {"params":{"f":false,"a":"1"} , "command":[ "x" ]}tail)",
  };
  const std::string_view alphabet =
      "{}[]\",:. -019eEntrufals\\\t\x7f\x80\x01"
      "aC";
  auto agree = [](const std::string& body) {
    auto fast = ReadRPCRequest(body);
    auto general = ReadRPCRequestGenerally(body);
    if (fast.has_value() != general.has_value()) return false;
    if (!fast) return fast.error().Text() == general.error().Text();
    auto fastLine = agent::EncodeRequest({fast->Command, fast->Params});
    auto generalLine = agent::EncodeRequest({general->Command, general->Params});
    return fast->Command == general->Command && fastLine.has_value() == generalLine.has_value() &&
           (!fastLine || *fastLine == *generalLine);
  };
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(ReadPlainRPCBody(seed)) << seed;
    ASSERT_TRUE(agree(seed)) << seed;
    verdane::testing::ForEachOneEditAway(
        seed, alphabet, [&](const std::string& edited) { EXPECT_TRUE(agree(edited)) << edited; });
  }
}

}  // namespace
}  // namespace verdane::schema
