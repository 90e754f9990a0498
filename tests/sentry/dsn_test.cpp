#include <gtest/gtest.h>

#include "logger/sentry/dsn.hpp"

namespace verdane::sentry {
namespace {

struct GoodDsn {
  const char* dsn;
  const char* url;
  const char* text;
};

// The envelope endpoint and the header's DSN come from every part of the DSN; a part dropped or
// doubled sends events nowhere.
TEST(DsnTest, BuildsEndpointAndTextFromEveryPart) {
  const GoodDsn cases[] = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/",
       "https://abc@o1.ingest.example.com/42"},
      {"http://abc@localhost:9000/7", "http://localhost:9000/api/7/envelope/",
       "http://abc@localhost:9000/7"},
      {"https://abc:secret@host/sentry/nested/3", "https://host/sentry/nested/api/3/envelope/",
       "https://abc@host/sentry/nested/3"},
      {"http://abc@[::1]:8080/5/", "http://[::1]:8080/api/5/envelope/", "http://abc@[::1]:8080/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << dsn.error().Text();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url);
    EXPECT_EQ(dsn->Text(), c.text);
  }
}

TEST(DsnTest, AuthHeaderNamesClientVersionAndKeyButNoSecret) {
  auto dsn = ParseDsn("https://pub:hidden@host/1");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->AuthHeader("1.2.3"),
            "Sentry sentry_version=7, sentry_client=verdane-agent-proxy/1.2.3, sentry_key=pub");
}

// Unusable DSNs fail with a reason, and the reason never repeats the key.
TEST(DsnTest, RefusesWhatCannotBeUsed) {
  const char* cases[] = {
      "",
      "abc@host/1",
      "ftp://abc@host/1",
      "https://host/1",
      "https://@host/1",
      "https://abc@/1",
      "https://abc@host",
      "https://abc@host/",
      "https://abc@host:0/1",
      "https://abc@host:99999/1",
      "https://abc@host:12x/1",
      "https://abc@host:/1",
      "https://abc@host/1?x=y",
      "https://abc@ho st/1",
      "https://abc@host//1",
      "https://a\"b@host/1",
      "https://abc@[::1/1",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto dsn = ParseDsn(text);
    ASSERT_FALSE(dsn);
    EXPECT_TRUE(dsn.error().Text().starts_with("invalid DSN: ")) << dsn.error().Text();
    EXPECT_EQ(dsn.error().Text().find("abc"), std::string::npos);
  }
}

}  // namespace
}  // namespace verdane::sentry
