#include "auth/jwt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/base64url.hpp"
#include "auth/claims_json.hpp"
#include "auth_support.hpp"
#include "support/one_edit.hpp"

namespace verdane::auth {
namespace {

using testing::At;
using testing::MakeToken;

constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Both directions of the URL-safe alphabet, padding never written, odd lengths included.
TEST(Base64URLTest, RoundTrips) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA"},
      {"\xfb\xff", "-_8"},
      {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64URL(c.bytes), c.text);
    auto decoded = DecodeBase64URL(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// The failure names the position where decoding stopped: the offending symbol, or the last one
// of a group too short to hold a byte.
TEST(Base64URLTest, FailurePositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"Y", "illegal base64 data at input byte 0"},
      {"YWJjZ", "illegal base64 data at input byte 4"},
      {"YWJjZGVmZ", "illegal base64 data at input byte 8"},
      {"YQ==", "illegal base64 data at input byte 2"},
      {"YW+j", "illegal base64 data at input byte 2"},
      {"a/b", "illegal base64 data at input byte 1"},
      {"YWJj.", "illegal base64 data at input byte 4"},
      {"ab cd", "illegal base64 data at input byte 2"},
      {"\xc3\xa9", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeBase64URL(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

// Unused low bits of a final partial group are not checked, and line breaks are skipped.
TEST(Base64URLTest, LenientWhereTheAlphabetAllows) {
  EXPECT_EQ(DecodeBase64URL("YR").value_or("?"), "a");
  EXPECT_EQ(DecodeBase64URL("YW\r\nJj\n").value_or("?"), "abc");
}

// An issued token is byte for byte the documented form.
TEST(JwtTest, SignsTheDocumentedForm) {
  Claims claims;
  claims.ExpiresAt = 1767225600;
  claims.Username = "user1";
  claims.SitePath = "/home/user1/public_html";
  auto token = jwt::SignHS256(claims, "secret");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3NjcyMjU2MDAsInVzZXJuYW1lIjoidXNlcjEiLCJzaXRlX3BhdGgiOiIvaG9tZS91c2VyMS9w"
            "dWJsaWNfaHRtbCJ9.pxYPlAh8EN6nz_HJkRlR49iMau2mxvsGY2_nTsZ14VM");
  auto back = jwt::Verify(*token, "secret", At(1767225599));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Username, "user1");
  EXPECT_EQ(back->SitePath, "/home/user1/public_html");
  EXPECT_EQ(back->ExpiresAt, 1767225600);
}

// An issued token is the one the general path signs for the same claims, byte for byte, whatever
// its texts hold, and it verifies; tokens issued one after another under two keys each stay
// their own, whether or not they begin alike.
TEST(JwtTest, IssuedTokensAreSignedAsAnyClaims) {
  struct Case {
    std::int64_t exp;
    std::string_view username, sitePath;
  };
  const std::string longName(80, 'n');
  const Case cases[] = {
      {1767225600, "user1", "/home/user1/public_html"},
      {1767225600, "user1", "/home/user1/public_html"},
      {1767225600, "user2", "/home/user2"},
      {1767225601, "user1", "/home/user1/public_html"},
      {1767225601, longName, "/a"},
      {1767225601, longName, "/b"},
      {1767225601, "q\"b\\s/<>&\n\t\x01\x7f", "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"},
      {1767225601, "\xff\xc0\xaf", "\xed\xa0\x80"},
      {1767225601, "", "/only-site"},
      {1767225601, "only-user", ""},
      {-5, "", ""},
      {0, "u", "/p"},
  };
  const std::string_view secrets[] = {"secret", "another secret"};
  const HmacKey keys[] = {HmacKey(secrets[0]), HmacKey(secrets[1])};
  for (const Case& c : cases) {
    Claims claims;
    claims.ExpiresAt = c.exp;
    claims.Username = c.username;
    claims.SitePath = c.sitePath;
    const std::string signedText =
        EncodeBase64URL(kHS256) + "." + EncodeBase64URL(EncodeClaims(claims));
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::string(c.username) + " " + std::string(secrets[k]));
      const std::string expected =
          signedText + "." +
          EncodeBase64URL(ComputeHmac(HmacHash::SHA256, secrets[k], signedText).value_or(""));
      std::string out = "before ";
      ASSERT_TRUE(jwt::AppendSignedHS256(out, {c.exp, c.username, c.sitePath}, keys[k]));
      EXPECT_EQ(out, "before " + expected);
      EXPECT_EQ(jwt::SignHS256(claims, keys[k]).value_or(""), expected);
      auto back = jwt::Verify(expected, keys[k], At(c.exp - 1));
      ASSERT_TRUE(back) << back.error().Text();
      // Bytes outside UTF-8 come back as replacement characters, as from any payload.
      EXPECT_EQ(EncodeClaims(*back), EncodeClaims(*DecodeClaims(EncodeClaims(claims))));
    }
  }
}

// Only set members are written, in the record's order; texts use the daemon's JSON escapes.
TEST(JwtTest, PayloadMembers) {
  Claims claims;
  EXPECT_EQ(EncodeClaims(claims), "{}");
  claims.Username = "a<b";
  EXPECT_EQ(EncodeClaims(claims), R"({"username":"a\u003cb"})");
  claims.Issuer = "i";
  claims.Audience = {"x"};
  claims.NotBefore = 5;
  claims.ID = "j";
  EXPECT_EQ(EncodeClaims(claims),
            R"({"iss":"i","aud":["x"],"nbf":5,"jti":"j","username":"a\u003cb"})");
}

// Reading a payload: instants are cut to whole seconds, "aud" takes a text or a list, null and
// unknown members change nothing, and a wrong type makes the payload unreadable.
TEST(JwtTest, PayloadReading) {
  auto claims = DecodeClaims(
      R"({"exp":1000.9,"nbf":-1.5,"aud":"one","sub":null,"other":[1e400],"USERNAME":"u"})");
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->ExpiresAt, 1000);
  EXPECT_EQ(claims->NotBefore, -2);
  EXPECT_EQ(claims->Audience, std::vector<std::string>{"one"});
  EXPECT_EQ(claims->Username, "u");
  EXPECT_FALSE(claims->IssuedAt);

  auto list = DecodeClaims(R"({"aud":["a","b"],"exp":1e300})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list->ExpiresAt, std::numeric_limits<std::int64_t>::max());

  // Names match under simple case folding: a long s is an s, while the dotted capital I and
  // the dotless small I are no I (a text "iat" would make the payload unreadable).
  auto folded = DecodeClaims(
      "{\"\xc5\xbfite_path\":\"long s\",\"s\xc4\xb0te_path\":\"dotted\","
      "\"s\xc4\xb1te_path\":\"dotless\",\"\xc4\xb0"
      "at\":\"x\",\"\\u0131at\":\"x\"}");
  ASSERT_TRUE(folded) << folded.error().Text();
  EXPECT_EQ(folded->SitePath, "long s");
  EXPECT_FALSE(folded->IssuedAt);

  EXPECT_TRUE(DecodeClaims("null"));
  for (std::string_view bad : {R"({"exp":"soon"})", R"({"exp":1e400})", R"({"aud":[1]})",
                               R"({"aud":{}})", R"({"username":5})", "[]", R"({"exp":1} x)", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeClaims(bad));
  }
}

// Payloads in the usual shape and just beside it read alike, whichever way the reader takes:
// white space, repeats, null, integer limits, list forms, bytes and escapes in texts.
TEST(JwtTest, UsualAndNearlyUsualPayloadsReadAlikeEitherWay) {
  struct Case {
    std::string_view payload;
    std::optional<std::int64_t> exp;
    std::string_view username;
    std::vector<std::string> audience;
  };
  const Case cases[] = {
      {R"({"exp":1767312000,"username":"u","site_path":"/p"})", 1767312000, "u", {}},
      {" {\r\n\t\"exp\" : 5 ,\"username\"\t:\"u\" } \n", 5, "u", {}},
      {"{}", std::nullopt, "", {}},
      {R"({"username":"a","username":"b","exp":1,"exp":null})", 1, "b", {}},
      {R"({"username":"a","username":null})", std::nullopt, "a", {}},
      {R"({"exp":-0})", 0, "", {}},
      {R"({"exp":-12})", -12, "", {}},
      {R"({"exp":999999999999999})", 999999999999999, "", {}},
      {R"({"exp":1234567890123456})", 1234567890123456, "", {}},
      {R"({"exp":12.5})", 12, "", {}},
      {R"({"exp":1e3})", 1000, "", {}},
      {R"({"exp":0})", 0, "", {}},
      {"{\"username\":\"a\x7f~ \"}", std::nullopt, "a\x7f~ ", {}},
      {R"({"username":"a\"b\\c\/"})", std::nullopt, "a\"b\\c/", {}},
      {"{\"username\":\"\xc3\xa9\"}", std::nullopt, "\xc3\xa9", {}},
      {R"({"aud":[ "a" , "b" ],"aud":null})", std::nullopt, "", {"a", "b"}},
      {R"({"aud":"x","aud":[]})", std::nullopt, "", {}},
      {R"({"Username":"u","exp":1})", 1, "u", {}},
      {R"({"other":{"exp":"x"},"exp":2})", 2, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto claims = DecodeClaims(c.payload);
    ASSERT_TRUE(claims) << claims.error().Text();
    EXPECT_EQ(claims->ExpiresAt, c.exp);
    EXPECT_EQ(claims->Username, c.username);
    EXPECT_EQ(claims->Audience, c.audience);
  }

  struct Refusal {
    std::string_view payload;
    std::string_view text;
  };
  const Refusal refusals[] = {
      {R"({"exp":01})", "invalid character '1' after object key:value pair"},
      {R"({"exp":-})", "invalid character '}' in numeric literal"},
      {R"({"exp":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"exp":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"exp":"1"})", "claim \"exp\" is not a number"},
      {R"({"username":1})", "field \"username\" must be text, not a number"},
      {R"({"aud":["a",]})", "invalid character ']' looking for beginning of value"},
      {R"({"aud":["a",null]})", "claim \"aud\" is not a text or a list of texts"},
      {"{\"username\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"exp":1}})", "invalid character '}' after top-level value"},
      {R"({"exp":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"exp":1)", "unexpected end of JSON input"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.payload);
    auto claims = DecodeClaims(r.payload);
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().Text(), r.text);
  }
}

// The one-pass reader and the general one agree on every payload one edit away from a usual
// one: a byte replaced, inserted or removed anywhere.
TEST(JwtTest, PayloadReadersAgree) {
  const std::string seeds[] = {
      R"({"exp":1767312000,"username":"user1","site_path":"/home/user1/public_html"})",
      R"( {"aud":["a","b"],"iat":-10,"nbf":null,"iss":"i","sub":"s","jti":"j"} )",
  };
  const std::string_view alphabet =
      "{}[]\",:. -019eEnul\\\t\x7f\x80\x01"
      "aU";
  auto agree = [](const std::string& payload) {
    auto fast = DecodeClaims(payload);
    auto general = DecodeClaimsGenerally(payload);
    if (fast.has_value() != general.has_value()) return false;
    if (!fast) return fast.error().Text() == general.error().Text();
    return fast->Issuer == general->Issuer && fast->Subject == general->Subject &&
           fast->Audience == general->Audience && fast->ExpiresAt == general->ExpiresAt &&
           fast->NotBefore == general->NotBefore && fast->IssuedAt == general->IssuedAt &&
           fast->ID == general->ID && fast->Username == general->Username &&
           fast->SitePath == general->SitePath;
  };
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(agree(seed)) << seed;
    verdane::testing::ForEachOneEditAway(
        seed, alphabet, [&](const std::string& edited) { EXPECT_TRUE(agree(edited)) << edited; });
  }
}

// Each refusal, in the order the checks run, with its full text under one secret.
TEST(JwtTest, RefusalTexts) {
  const std::string payload = EncodeBase64URL(R"({"username":"u"})");
  const std::string goodSignature = EncodeBase64URL(std::string(32, 's'));
  auto with = [&](std::string_view header) {
    return EncodeBase64URL(header) + "." + payload + "." + goodSignature;
  };
  struct Case {
    std::string name;
    std::string token;
    std::string text;  // a trailing "*" means: starts with
  };
  const Case cases[] = {
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"two parts", "a.b", "token is malformed: token contains an invalid number of segments"},
      {"four parts", "a.b.c.d", "token is malformed: token contains an invalid number of segments"},
      {"header not base64", "e!.e.e",
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 1"},
      {"header not JSON", EncodeBase64URL("not json") + ".e.e",
       "token is malformed: could not JSON decode header: *"},
      {"header a list", EncodeBase64URL("[]") + ".e.e",
       "token is malformed: could not JSON decode header: *"},
      {"payload not base64", EncodeBase64URL(kHS256) + ".abcde.e",
       "token is malformed: could not base64 decode claim: illegal base64 data at input byte 4"},
      {"payload wrong type",
       EncodeBase64URL(kHS256) + "." + EncodeBase64URL(R"({"exp":"x"})") + ".e",
       "token is malformed: could not JSON decode claim: *"},
      {"no alg", with(R"({"typ":"JWT"})"),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"header null", with("null"), "token is unverifiable: signing method (alg) is unspecified"},
      {"alg not text", with(R"({"alg":256})"),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg unknown", with(R"({"alg":"HS1"})"),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg in other case", with(R"({"alg":"hs256"})"),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"signature not base64", EncodeBase64URL(R"({"alg":"RS256"})") + "." + payload + ".a=",
       "token is malformed: could not base64 decode signature: illegal base64 data at input byte "
       "1"},
      {"alg none", with(R"({"alg":"none"})"),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: none"},
      {"alg RS256", with(R"({"alg":"RS256"})"),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: RS256"},
      {"wrong signature", with(kHS256), "token signature is invalid: signature is invalid"},
      {"empty signature", EncodeBase64URL(kHS256) + "." + payload + ".",
       "token signature is invalid: signature is invalid"},
      {"other secret", MakeToken(kHS256, R"({"username":"u"})", "other"),
       "token signature is invalid: signature is invalid"},
      {"HS384 header, HS256 signature",
       MakeToken(R"({"alg":"HS384"})", R"({"username":"u"})", "key", "HS256"),
       "token signature is invalid: signature is invalid"},
      {"expired", MakeToken(kHS256, R"({"exp":1000})", "key"),
       "token has invalid claims: token is expired"},
      {"not yet valid", MakeToken(kHS256, R"({"nbf":1001})", "key"),
       "token has invalid claims: token is not valid yet"},
      {"both", MakeToken(kHS256, R"({"exp":1000,"nbf":2000})", "key"),
       "token has invalid claims: token is expired, token is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = jwt::Verify(c.token, "key", At(1000));
    ASSERT_FALSE(result);
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(result.error().Text().starts_with(c.text.substr(0, c.text.size() - 1)))
          << result.error().Text();
    } else {
      EXPECT_EQ(result.error().Text(), c.text);
    }
    const bool expired = c.name == "expired" || c.name == "both";
    EXPECT_EQ(Is(result.error(), jwt::ErrClaimExpired), expired);
  }
}

// Accepted: the three HMAC algorithms; a token without "exp" at any time; a token up to the
// last instant before its "exp" and from the first instant of its "nbf".
TEST(JwtTest, AcceptsEveryHmacAlgorithmAndTheTimesUpToTheirBounds) {
  struct Case {
    std::string name;
    std::string token;
    std::chrono::system_clock::time_point now;
  };
  const Case cases[] = {
      {"HS256", MakeToken(kHS256, R"({"username":"u"})", "key", "HS256"), At(0)},
      {"HS384", MakeToken(R"({"alg":"HS384"})", R"({"username":"u"})", "key", "HS384"), At(0)},
      {"HS512", MakeToken(R"({"alg":"HS512"})", R"({"username":"u"})", "key", "HS512"), At(0)},
      {"no exp, far future", MakeToken(kHS256, R"({"username":"u"})", "key"), At(9000000000)},
      {"just before exp", MakeToken(kHS256, R"({"exp":1000,"username":"u"})", "key"), At(999, 999)},
      {"at nbf", MakeToken(kHS256, R"({"nbf":1000,"username":"u"})", "key"), At(1000)},
      {"typ and iat ignored",
       MakeToken(R"({"alg":"HS256","typ":"nonsense"})", R"({"iat":99999,"username":"u"})", "key"),
       At(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = jwt::Verify(c.token, "key", c.now);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->Username, "u");
  }
}

}  // namespace
}  // namespace verdane::auth
