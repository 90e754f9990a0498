#include "auth/authenticator.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/base64url.hpp"
#include "auth/context.hpp"
#include "auth/verified_tokens.hpp"
#include "auth_support.hpp"
#include "support/handler_harness.hpp"

namespace verdane::auth {
namespace {

namespace asio = boost::asio;
using testing::At;
using testing::LogCapture;
using testing::MakeToken;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";
constexpr SecretManagerOptions kEventsOnly{std::chrono::hours(1), true};

class AuthenticatorTest : public ::testing::Test {
 protected:
  AuthenticatorTest() { LogCapture::Clear(); }

  // An authenticator over a fresh pair of secret files; an empty text leaves that file out.
  std::shared_ptr<Authenticator> Make(std::string_view current, std::string_view old,
                                      std::string apiKey = "api-key") {
    keys_ = dir_.File("keys" + std::to_string(++made_));
    std::filesystem::create_directories(keys_);
    if (!current.empty()) WriteFile(keys_ + "/current", current);
    if (!old.empty()) WriteFile(keys_ + "/old", old);
    auto store = NewSecretManager(keys_ + "/current", keys_ + "/old", kEventsOnly);
    EXPECT_TRUE(store);
    return NewAuthenticator(*store, std::move(apiKey), [this] { return now_; });
  }

  static http::Request WithAuthorization(std::string_view value) {
    http::Request req;
    req.header.set(http::beast_http::field::authorization, value);
    return req;
  }

  TempDir dir_;
  std::string keys_;  // the directory of the last pair made
  int made_ = 0;
  std::chrono::system_clock::time_point now_ = At(1700000000, 750);
};

// An issued token: the fixed header, exactly exp/username/site_path with exp 24 hours after the
// issue second, and a 43-character HS256 signature under the current secret.
TEST_F(AuthenticatorTest, IssuedTokenForm) {
  auto auth = Make("current", "old");
  auto token = auth->GenerateToken("user1", "/home/user1/public_html");
  ASSERT_TRUE(token);
  const auto dot1 = token->find('.');
  const auto dot2 = token->rfind('.');
  EXPECT_EQ(*DecodeBase64URL(token->substr(0, dot1)), kHS256);
  EXPECT_EQ(*DecodeBase64URL(token->substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"exp":1700086400,"username":"user1","site_path":"/home/user1/public_html"})");
  EXPECT_EQ(token->size() - dot2 - 1, 43u);
  EXPECT_EQ(*token, MakeToken(kHS256,
                              R"({"exp":1700086400,"username":"user1","site_path":"/home/user1/)"
                              R"(public_html"})",
                              "current"));
}

// Without a loaded secret no token is issued and none is accepted.
TEST_F(AuthenticatorTest, WithoutASecretNoTokenIsIssuedOrAccepted) {
  auto auth = Make("", "");
  EXPECT_FALSE(auth->GenerateToken("u", "/p"));
  auto refused = auth->ValidateRequest(WithAuthorization("Bearer a.b.c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid token");
  EXPECT_TRUE(Is(refused.error(), ErrInvalidToken));
}

// The Authorization header must be exactly "Bearer", one space and the token.
TEST_F(AuthenticatorTest, AuthorizationHeaderForms) {
  auto auth = Make("current", "");
  const std::string token = *auth->GenerateToken("u", "/p");
  struct Case {
    std::optional<std::string> header;
    std::string text;  // empty: accepted
    const Error* kind;
  };
  const Case cases[] = {
      {std::nullopt, "no authorization header", &ErrNoAuthHeader},
      {"", "no authorization header", &ErrNoAuthHeader},
      {"Basic dXNlcjpwYXNz", "invalid authorization format", &ErrInvalidAuthFmt},
      {"bearer " + token, "invalid authorization format", &ErrInvalidAuthFmt},
      {"BEARER " + token, "invalid authorization format", &ErrInvalidAuthFmt},
      {"Bearer  " + token, "invalid authorization format", &ErrInvalidAuthFmt},
      {"Bearer\t" + token, "invalid authorization format", &ErrInvalidAuthFmt},
      {"Bearer " + token + " extra", "invalid authorization format", &ErrInvalidAuthFmt},
      {"Bearer", "invalid authorization format", &ErrInvalidAuthFmt},
      // Header values arrive trimmed, so the scheme with one blank is the bare scheme.
      {"Bearer ", "invalid authorization format", &ErrInvalidAuthFmt},
      {"Bearer .",
       "invalid token: token is malformed: token contains an invalid number of segments",
       &ErrInvalidToken},
      {"Bearer " + token, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    http::Request req;
    if (c.header) req.header.set(http::beast_http::field::authorization, *c.header);
    auto claims = auth->ValidateRequest(req);
    if (c.text.empty()) {
      ASSERT_TRUE(claims) << claims.error().Text();
      EXPECT_EQ(claims->Username, "u");
      EXPECT_EQ(claims->SitePath, "/p");
      continue;
    }
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().Text(), c.text);
    EXPECT_TRUE(Is(claims.error(), *c.kind));
  }
}

// The first Authorization field counts, whatever the letter case of its name and the fields
// around it.
TEST_F(AuthenticatorTest, FirstAuthorizationFieldCounts) {
  auto auth = Make("current", "");
  const std::string good = "Bearer " + *auth->GenerateToken("u", "/p");
  const std::string bad = "Basic dXNlcjpwYXNz";
  for (bool goodFirst : {true, false}) {
    SCOPED_TRACE(goodFirst ? "bearer first" : "basic first");
    http::Request req;
    req.header.insert("Host", "localhost");
    req.header.insert("aUTHORIZATION", goodFirst ? good : bad);
    req.header.insert("X-Authorization", "Bearer x");
    req.header.insert("authorization", goodFirst ? bad : good);
    auto claims = auth->ValidateRequest(req);
    ASSERT_EQ(claims.has_value(), goodFirst);
    if (!goodFirst) {
      EXPECT_TRUE(Is(claims.error(), ErrInvalidAuthFmt));
    }
  }
}

// The refusal that is returned is the last secret's: the old one's whenever it is loaded.
TEST_F(AuthenticatorTest, OldSecretAlsoAcceptsAndItsRefusalIsTheOneReturned) {
  const std::string expired = MakeToken(kHS256, R"({"exp":1700000000,"username":"u"})", "current");
  const std::string byOld = MakeToken(kHS256, R"({"username":"u"})", "old");
  struct Case {
    std::string name, current, old, token, text;
  };
  const Case cases[] = {
      {"expired, no old", "current", "", expired, "token expired"},
      {"expired, other old", "current", "old", expired,
       "invalid token: token signature is invalid: signature is invalid"},
      {"signed by old", "current", "old", byOld, ""},
      {"signed by a retired secret", "new", "current", byOld,
       "invalid token: token signature is invalid: signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = Make(c.current, c.old);
    LogCapture::Clear();
    auto claims = auth->ValidateRequest(WithAuthorization("Bearer " + c.token));
    if (c.text.empty()) {
      ASSERT_TRUE(claims) << claims.error().Text();
      EXPECT_TRUE(LogCapture::Contains(
          "DEBUG Token validation failed with 0 secret: invalid token: token signature is "
          "invalid: signature is invalid"));
      continue;
    }
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().Text(), c.text);
    EXPECT_EQ(Is(claims.error(), ErrTokenExpired), c.text == "token expired");
    EXPECT_EQ(Is(claims.error(), ErrInvalidToken), c.text != "token expired");
  }
}

// A token is good until the second of its expiry; from that second on it is expired.
TEST_F(AuthenticatorTest, TokenExpiresAtTheSecondOfItsExp) {
  auto auth = Make("current", "");
  auto token = auth->GenerateToken("u", "/p");
  ASSERT_TRUE(token);
  const auto request = WithAuthorization("Bearer " + *token);
  now_ = At(1700086399, 999);
  EXPECT_TRUE(auth->ValidateRequest(request));
  now_ = At(1700086400);
  auto refused = auth->ValidateRequest(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "token expired");
}

// After a rotation, tokens of the former secret stay good and new ones use the new secret.
TEST_F(AuthenticatorTest, RotationKeepsEarlierTokens) {
  auto auth = Make("first", "");
  auto earlier = auth->GenerateToken("u", "/p");
  ASSERT_TRUE(earlier);
  WriteFile(keys_ + "/old", "first");
  WriteFile(keys_ + "/current", "second");
  // The store reloads on the write events; wait until both files are in force.
  ASSERT_TRUE(LogCapture::WaitFor([&] {
    auto later = auth->GenerateToken("u", "/p");
    return later &&
           *later == MakeToken(kHS256, R"({"exp":1700086400,"username":"u","site_path":"/p"})",
                               "second") &&
           auth->ValidateRequest(WithAuthorization("Bearer " + *earlier));
  }));
}

// A token already found good is held to the full check again as soon as anything it was accepted
// on changes: a byte of it, or the secret that signed it being retired.
TEST_F(AuthenticatorTest, TokenFoundGoodBeforeIsCheckedAgainWhenItsGroundsChange) {
  constexpr std::string_view kBadSignature =
      "invalid token: token signature is invalid: signature is invalid";
  auto auth = Make("first", "");
  auto token = auth->GenerateToken("u", "/p");
  ASSERT_TRUE(token);
  const auto request = WithAuthorization("Bearer " + *token);
  for (int i = 0; i < 2; ++i) {
    auto claims = auth->ValidateRequest(request);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->SitePath, "/p");
  }

  std::string altered = *token;
  char& inSignature = altered[altered.size() - 10];
  inSignature = inSignature == 'A' ? 'B' : 'A';
  auto refused = auth->ValidateRequest(WithAuthorization("Bearer " + altered));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kBadSignature);

  WriteFile(keys_ + "/old", "second");
  WriteFile(keys_ + "/current", "third");
  ASSERT_TRUE(LogCapture::WaitFor([&] {
    auto later = auth->GenerateToken("u", "/p");
    return later &&
           *later == MakeToken(kHS256, R"({"exp":1700086400,"username":"u","site_path":"/p"})",
                               "third") &&
           auth->ValidateRequest(WithAuthorization("Bearer " + *later));
  }));
  refused = auth->ValidateRequest(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kBadSignature);
}

// The key test: a configured key, byte for byte; with none configured every key is refused.
TEST_F(AuthenticatorTest, ApiKeyMustMatchByteForByteAndNoneConfiguredRefusesAll) {
  auto auth = Make("current", "", "k3y");
  auto none = Make("current", "", "");
  struct Case {
    std::string_view key;
    bool accepted;
  };
  for (const Case& c : {Case{"k3y", true}, Case{"", false}, Case{"k3", false}, Case{"k3yy", false},
                        Case{"K3Y", false}, Case{"k3y ", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(auth->ValidateAPIKey(c.key), c.accepted);
    EXPECT_FALSE(none->ValidateAPIKey(c.key));
  }
}

// A context that never passed the filter holds no claims.
TEST(ClaimsContextTest, AbsentUnlessStored) {
  http::Context empty;
  EXPECT_EQ(ClaimsFromContext(empty), nullptr);
  Claims claims;
  claims.Username = "u";
  http::Context with = WithClaims(empty, claims);
  ASSERT_NE(ClaimsFromContext(with), nullptr);
  EXPECT_EQ(ClaimsFromContext(with)->Username, "u");
  EXPECT_EQ(ClaimsFromContext(empty), nullptr);
}

// Claims shared into a context whose node lies in an exchange's arena: the context borrows
// neither, and ending it (before the arena) lets the claims go.
TEST(ClaimsContextTest, SharedClaimsInAnArenaNode) {
  Claims stored;
  stored.SitePath = std::string(40, 'p');
  auto claims = std::make_shared<const Claims>(stored);
  {
    http::RequestArena arena;
    http::Context with = WithClaims({}, claims, http::ArenaAllocator<char>(arena));
    EXPECT_EQ(ClaimsFromContext(with), claims.get());
    EXPECT_EQ(claims.use_count(), 2);
  }
  EXPECT_EQ(claims.use_count(), 1);
}

// A request keeps the claims it was handed for a remembered token while the thread serves
// others: a later token taking the slot neither frees nor changes them (ASan shows a borrow).
TEST(VerifiedTokensTest, ClaimsHandedOutOutliveTheirSlot) {
  Claims first;
  first.SitePath = std::string(40, 'a');  // longer than a string holds in place
  VerifiedTokens::Remember("token", 7, std::make_shared<const Claims>(first));
  auto held = VerifiedTokens::Find("token", 7);
  ASSERT_NE(held, nullptr);
  Claims second;
  second.SitePath = std::string(60, 'b');
  VerifiedTokens::Remember("token", 7, std::make_shared<const Claims>(second));
  EXPECT_EQ(held->SitePath, first.SitePath);
  EXPECT_EQ(VerifiedTokens::Find("token", 7)->SitePath, second.SitePath);
  EXPECT_EQ(VerifiedTokens::Find("token", 8), nullptr);
}

// Tokens that end alike share a slot; only the one remembered is found there, whatever its
// length, and the empty text has a slot too.
TEST(VerifiedTokensTest, OnlyTheRememberedTextIsFound) {
  VerifiedTokens::Remember("header.payload.signature", 7, std::make_shared<const Claims>());
  EXPECT_NE(VerifiedTokens::Find("header.payload.signature", 7), nullptr);
  for (std::string_view other : {"HEADER.payload.signature", "other.signature", "signature", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(VerifiedTokens::Find(other, 7), nullptr);
  }
  VerifiedTokens::Remember("", 7, std::make_shared<const Claims>());
  EXPECT_NE(VerifiedTokens::Find("", 7), nullptr);
}

// The filter answers every refusal with 401 and its text, without reading the body or running
// the next stage; a valid token reaches the next stage with its claims.
TEST_F(AuthenticatorTest, FilterRefusesOrPassesClaimsOn) {
  auto auth = Make("current", "");
  const std::string token = *auth->GenerateToken("alice", "/home/alice");
  int reached = 0;
  Claims seen;
  http::Handler next = [&](http::Request& req, http::Response& res) -> asio::awaitable<void> {
    ++reached;
    if (const Claims* claims = ClaimsFromContext(req.ctx)) seen = *claims;
    res.body() = "next";
    co_return;
  };
  http::Handler filter = auth->Middleware(next);

  struct Case {
    std::optional<std::string> header;
    std::string body;
  };
  const Case refusals[] = {
      {std::nullopt, "no authorization header\n"},
      {"Basic x", "invalid authorization format\n"},
      {"Bearer x.y.z",
       "invalid token: token is malformed: could not base64 decode header: "
       "illegal base64 data at input byte 0\n"},
      {"Bearer " + MakeToken(kHS256, R"({"username":"alice"})", "other"),
       "invalid token: token signature is invalid: signature is invalid\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    verdane::testing::Exchange exchange(R"({"command":["anything"]})");
    if (c.header) {
      exchange.request.header.set(http::beast_http::field::authorization, *c.header);
    }
    exchange.Run(filter);
    EXPECT_EQ(exchange.response.result_int(), 401);
    EXPECT_EQ(exchange.response.body(), c.body);
    EXPECT_EQ(exchange.response[http::beast_http::field::content_type],
              "text/plain; charset=utf-8");
    EXPECT_EQ(exchange.body.reads, 0);
  }
  EXPECT_EQ(reached, 0);

  verdane::testing::Exchange exchange("{}");
  exchange.request.header.set(http::beast_http::field::authorization, "Bearer " + token);
  exchange.Run(filter);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(exchange.response.body(), "next");
  EXPECT_EQ(seen.Username, "alice");
  EXPECT_EQ(seen.SitePath, "/home/alice");
}

// Two requests in flight at once, of different users, each see only their own claims.
TEST_F(AuthenticatorTest, ConcurrentRequestsKeepTheirOwnClaims) {
  auto auth = Make("current", "");
  http::Handler next = [](http::Request& req, http::Response& res) -> asio::awaitable<void> {
    // Let the other request run in between.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    res.body() = ClaimsFromContext(req.ctx)->Username;
  };
  http::Handler filter = auth->Middleware(next);
  http::Request first = WithAuthorization("Bearer " + *auth->GenerateToken("alice", "/a"));
  http::Request second = WithAuthorization("Bearer " + *auth->GenerateToken("bob", "/b"));
  http::Response firstRes, secondRes;
  asio::io_context ioc;
  auto a = asio::co_spawn(ioc, filter(first, firstRes), asio::use_future);
  auto b = asio::co_spawn(ioc, filter(second, secondRes), asio::use_future);
  ioc.run();
  a.get();
  b.get();
  EXPECT_EQ(firstRes.body(), "alice");
  EXPECT_EQ(secondRes.body(), "bob");
}

}  // namespace
}  // namespace verdane::auth
