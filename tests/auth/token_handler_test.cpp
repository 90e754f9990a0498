#include <gtest/gtest.h>

#include "api/server.hpp"
#include "api/token_request.hpp"
#include "auth/authenticator.hpp"
#include "auth/base64url.hpp"
#include "auth_support.hpp"
#include "support/handler_harness.hpp"
#include "support/one_edit.hpp"
#include "support/vectors.hpp"

namespace verdane::api {
namespace {

using auth::testing::At;
using auth::testing::LogCapture;
using auth::testing::TempDir;
using auth::testing::WriteFile;
using verdane::testing::Exchange;

constexpr std::string_view kKey = "the-api-key";
constexpr std::string_view kCurrent = "the-current-secret";
constexpr std::string_view kOld = "the-old-secret";

// The token endpoint never reaches the agent.
class NoAgent : public agent::AgentInterface {
 public:
  boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      const http::Context&, const std::vector<std::string>&,
      const std::optional<json::Object>&) override {
    ADD_FAILURE() << "the agent was called";
    co_return std::nullopt;
  }
};

std::string Envelope(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"status":"error","error":{{"code":"{}","message":"{}"}}}})", code,
                     message) +
         "\n";
}

// The payload text of the token in a success envelope, or "" when there is none.
std::string PayloadOf(const std::string& body) {
  constexpr std::string_view kPrefix = R"({"status":"success","data":{"token":")";
  if (!body.starts_with(kPrefix) || !body.ends_with("\"}}\n")) return "";
  std::string token = body.substr(kPrefix.size(), body.size() - kPrefix.size() - 4);
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  return auth::DecodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1)).value_or("");
}

class TokenHandlerTest : public ::testing::Test {
 protected:
  TokenHandlerTest() {
    LogCapture::Clear();
    std::filesystem::create_directories(dir_.File("keys"));
  }

  void Load(bool withSecrets, std::string apiKey = std::string(kKey)) {
    if (withSecrets) {
      WriteFile(dir_.File("keys/current"), kCurrent);
      WriteFile(dir_.File("keys/old"), kOld);
    }
    auto store = auth::NewSecretManager(dir_.File("keys/current"), dir_.File("keys/old"),
                                        {std::chrono::hours(1), false});
    ASSERT_TRUE(store);
    auth_ = auth::NewAuthenticator(*store, std::move(apiKey), [] { return At(1700000000, 250); });
    server_ = std::make_unique<Server>(agent_, *auth_);
    handler_ = [this](http::Request& req, http::Response& res) {
      return server_->TokenHandler(req, res);
    };
  }

  // Posts `body` with the given key (none when nullopt) and returns the exchange. The body comes
  // with the header unless `arrivesLater`.
  std::unique_ptr<Exchange> Post(std::string body, std::optional<std::string_view> key = kKey,
                                 std::size_t limit = 1 << 20, bool arrivesLater = false) {
    auto exchange = std::make_unique<Exchange>(std::move(body), limit);
    exchange->body.arrivesLater = arrivesLater;
    exchange->request.header.target("/api/v1/token");
    if (key) exchange->request.header.set("X-API-Key", *key);
    exchange->Run(handler_);
    return exchange;
  }

  TempDir dir_;
  NoAgent agent_;
  std::shared_ptr<auth::Authenticator> auth_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

// A missing or wrong key is refused before the body is read, whatever the body holds.
TEST_F(TokenHandlerTest, KeyIsCheckedFirst) {
  Load(true);
  for (std::optional<std::string_view> key :
       {std::optional<std::string_view>(), std::optional<std::string_view>("wrong"),
        std::optional<std::string_view>("")}) {
    auto exchange = Post("not json at all", key);
    EXPECT_EQ(exchange->response.result_int(), 401);
    EXPECT_EQ(exchange->response.body(), Envelope("UNAUTHORIZED", "Invalid API key"));
    EXPECT_EQ(exchange->body.reads, 0);
  }
}

// With no key configured, no key opens the endpoint, not even an empty one.
TEST_F(TokenHandlerTest, NoConfiguredKeyRefusesAll) {
  Load(true, "");
  for (std::optional<std::string_view> key :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto exchange = Post(R"({"username":"a","site_path":"/x"})", key);
    EXPECT_EQ(exchange->response.result_int(), 401);
  }
}

// The request bodies of the reference table, with the right key, whether a body comes with the
// header or after it.
TEST_F(TokenHandlerTest, ReferenceBodies) {
  Load(true);
  for (const auto& c : verdane::testing::LoadVectors("token-bodies.jsonl")) {
    for (bool later : {false, true}) {
      SCOPED_TRACE(c.Text("name") + (later ? ", body later" : ""));
      auto exchange = Post(c.Bytes("body_b64"), kKey, 1 << 20, /*arrivesLater=*/later);
      const std::string outcome = c.Text("outcome");
      const std::string& body = exchange->response.body();
      if (outcome == "ok") {
        EXPECT_EQ(exchange->response.result_int(), 200);
        EXPECT_EQ(exchange->response[http::beast_http::field::content_type], "application/json");
        EXPECT_EQ(PayloadOf(body), R"({"exp":1700086400,"username":)" + c.Text("username_json") +
                                       R"(,"site_path":)" + c.Text("site_path_json") + "}");
      } else if (outcome == "invalid_format") {
        EXPECT_EQ(body, Envelope("INVALID_PARAMS", "Invalid request format"));
      } else if (outcome == "username_required") {
        EXPECT_EQ(body, Envelope("INVALID_PARAMS", "Username is required"));
      } else if (outcome == "sitepath_required") {
        EXPECT_EQ(body, Envelope("INVALID_PARAMS", "SitePath is required"));
      } else {
        ADD_FAILURE() << "unknown outcome " << outcome;
      }
    }
  }
}

// Our own bodies: which refusal comes first, how members are named, what is ignored.
TEST_F(TokenHandlerTest, BodiesAreRefusedInOrderAndMembersMatchedByName) {
  Load(true);
  struct Case {
    std::string body;
    int status;
    std::string message;  // empty: a token is issued
  };
  const Case cases[] = {
      {"", 400, "Invalid request format"},
      {"  \n", 400, "Invalid request format"},
      {R"("x")", 400, "Invalid request format"},
      {R"({"username":"a","site_path":["/x"]})", 400, "Invalid request format"},
      {R"({"username":"a")", 400, "Invalid request format"},
      {"null", 400, "Username is required"},
      {"{}", 400, "Username is required"},
      {R"({"username":"","site_path":""})", 400, "Username is required"},
      {R"({"site_path":"/x"})", 400, "Username is required"},
      {R"({"username":null,"site_path":"/x"})", 400, "Username is required"},
      {R"({"username":"a"})", 400, "SitePath is required"},
      {R"({"USERNAME":"a","Site_Path":"/x"})", 200, ""},
      {R"({"username":"a","site_path":"/x","exp":1})", 200, ""},
      {R"({"username":"a","site_path":"/x","extra":[1e400]})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto exchange = Post(c.body);
    EXPECT_EQ(exchange->response.result_int(), c.status);
    if (c.message.empty()) {
      EXPECT_EQ(PayloadOf(exchange->response.body()),
                R"({"exp":1700086400,"username":"a","site_path":"/x"})");
    } else {
      EXPECT_EQ(exchange->response.body(), Envelope("INVALID_PARAMS", c.message));
    }
  }
}

// The one-pass reader of the usual body gives what the general reader gives, failure or texts,
// on every body one edit away from two usual ones.
TEST(TokenRequestTest, ReadersAgree) {
  const std::string seeds[] = {
      R"({"username":"user1","site_path":"/home/user1/public_html"})",
      " {\"site_path\" :\t\"/x\" ,\n\"username\":\"\"} trailing",
  };
  const std::string_view alphabet =
      "{}[]\",:. \t-0nul\\\x7f\x80\x01"
      "aUSx";
  auto agree = [](const std::string& body) {
    DecodedTokenTexts fastTexts;
    DecodedTokenTexts generalTexts;
    auto fast = ReadTokenRequest(body, fastTexts);
    auto general = ReadTokenRequestGenerally(body, generalTexts);
    if (fast.has_value() != general.has_value()) return false;
    if (!fast) return fast.error().Text() == general.error().Text();
    return fast->Username == general->Username && fast->SitePath == general->SitePath;
  };
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(agree(seed)) << seed;
    verdane::testing::ForEachOneEditAway(
        seed, alphabet, [&](const std::string& edited) { EXPECT_TRUE(agree(edited)) << edited; });
  }
}

// A body past the server's bound is answered 413 with the envelope.
TEST_F(TokenHandlerTest, BodyPastTheBoundIsAnswered413WithTheEnvelope) {
  Load(true);
  for (bool later : {false, true}) {
    auto exchange = Post(R"({"username":"a","site_path":"/x"})", kKey, 8, /*arrivesLater=*/later);
    EXPECT_EQ(exchange->response.result_int(), 413);
    EXPECT_EQ(exchange->response.body(), Envelope("REQUEST_TOO_LARGE", "Request body too large"));
  }
}

// Without a secret, the caller gets the fixed internal error and the log one error line.
TEST_F(TokenHandlerTest, NoSecretIsAnInternalError) {
  Load(false);
  LogCapture::Clear();
  auto exchange = Post(R"({"username":"a","site_path":"/x"})");
  EXPECT_EQ(exchange->response.result_int(), 500);
  EXPECT_EQ(exchange->response.body(), Envelope("INTERNAL_ERROR", "Failed to generate token"));
  EXPECT_EQ(LogCapture::Count("ERROR Failed to generate token: "), 1);
}

// Nothing secret reaches the log at any level: not the secrets, the API key or a token, whether
// tokens are issued, accepted or refused.
TEST_F(TokenHandlerTest, NoSecretsInTheLog) {
  Load(true);
  auto issued = Post(R"({"username":"a","site_path":"/x"})");
  ASSERT_EQ(issued->response.result_int(), 200);
  const std::string& body = issued->response.body();
  const std::string token =
      body.substr(body.find("\"token\":\"") + 9, body.size() - body.find("\"token\":\"") - 9 - 4);
  http::Handler filter = auth_->Middleware(
      [](http::Request&, http::Response&) -> boost::asio::awaitable<void> { co_return; });
  for (std::string header :
       {"Bearer " + token, "Bearer " + token + "x", "Bearer " + token.substr(0, token.size() - 3),
        std::string("Bearer ") + std::string(kCurrent)}) {
    Exchange exchange("");
    exchange.request.header.set(http::beast_http::field::authorization, header);
    exchange.Run(filter);
  }
  Post("{}", "wrong");
  const std::string signature = token.substr(token.rfind('.') + 1);
  const auto lines = LogCapture::Lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    for (std::string_view secret : {kCurrent, kOld, kKey, std::string_view(signature)}) {
      EXPECT_EQ(line.find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace verdane::api
