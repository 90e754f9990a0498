// The error-reporting transport as a collector, a proxy and a TLS peer on loopback meet it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "logger/sentry/proxy.hpp"
#include "logger/sentry/transport.hpp"
#include "sentry/capture_server.hpp"
#include "sentry/tunnel_proxy.hpp"
#include "support/temp_dir.hpp"

namespace verdane::sentry {
namespace {

using namespace std::chrono_literals;
using sentrytest::CaptureServer;
using sentrytest::CaptureTls;
using sentrytest::TunnelProxy;
using Variables = std::map<std::string, std::string>;

Environment From(const Variables& variables) {
  return [&variables](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  };
}

struct ProxyCase {
  const char* name;
  const char* target;
  Variables environment;
  const char* proxy;  // "host:port" chosen, "" for none, nullptr for a refused setting
};

// The proxy is chosen from the same variables, with the same precedence and exceptions, as the
// command-line tools that operators already configure.
TEST(ProxyChoiceTest, FollowsTheEnvironmentAsTheCommonToolsDo) {
  const ProxyCase cases[] = {
      {"https uses https_proxy",
       "https://sentry.example.com/",
       {{"https_proxy", "http://p:3128"}},
       "p:3128"},
      {"https takes the upper-case form",
       "https://sentry.example.com/",
       {{"HTTPS_PROXY", "p:3128"}},
       "p:3128"},
      {"lower case wins",
       "https://s.example.com/",
       {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}},
       "a:1"},
      {"http uses http_proxy",
       "http://s.example.com/",
       {{"http_proxy", "http://p:8080/"}},
       "p:8080"},
      {"http never takes HTTP_PROXY", "http://s.example.com/", {{"HTTP_PROXY", "p:8080"}}, ""},
      {"https ignores http_proxy", "https://s.example.com/", {{"http_proxy", "p:8080"}}, ""},
      {"all_proxy as the fallback", "https://s.example.com/", {{"all_proxy", "p:1"}}, "p:1"},
      {"empty counts as unset",
       "https://s.example.com/",
       {{"https_proxy", ""}, {"ALL_PROXY", "p:1"}},
       "p:1"},
      {"proxy port defaults", "https://s.example.com/", {{"https_proxy", "http://p"}}, "p"},
      {"no_proxy names the host",
       "https://s.example.com/",
       {{"https_proxy", "p:1"}, {"no_proxy", "other, s.example.com"}},
       ""},
      {"no_proxy names a parent domain",
       "https://s.example.com/",
       {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}},
       ""},
      {"no_proxy with a leading dot",
       "https://s.example.com/",
       {{"https_proxy", "p:1"}, {"NO_PROXY", ".EXAMPLE.com"}},
       ""},
      {"no_proxy matches whole labels only",
       "https://badexample.com/",
       {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}},
       "p:1"},
      {"no_proxy star", "https://s.example.com/", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, ""},
      {"no_proxy address range",
       "https://10.1.2.3/",
       {{"https_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
       ""},
      {"no_proxy address outside the range",
       "https://11.1.2.3/",
       {{"https_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "p:1"},
      {"no_proxy IPv6 address",
       "https://[::1]:9000/",
       {{"https_proxy", "p:1"}, {"no_proxy", "::1"}},
       ""},
      {"a SOCKS proxy is refused, not bypassed",
       "https://s.example.com/",
       {{"https_proxy", "socks5://p:1080"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = ParseUrl(c.target, "http");
    ASSERT_TRUE(target);
    auto proxy = ProxyFor(*target, From(c.environment));
    if (c.proxy == nullptr) {
      EXPECT_FALSE(proxy);
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error().Text();
    EXPECT_EQ(*proxy ? (*proxy)->Authority((*proxy)->port) : "", c.proxy);
  }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Variables& variables) {
    for (const auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Clears every proxy variable the test environment might carry.
const Variables kNoProxy = {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"http_proxy", ""},
                            {"all_proxy", ""},   {"ALL_PROXY", ""},   {"no_proxy", ""},
                            {"NO_PROXY", ""}};

Variables With(Variables extra) {
  Variables all = kNoProxy;
  for (auto& [name, value] : extra) all[name] = value;
  return all;
}

HttpRequest Envelope(std::string url) {
  return {std::move(url), {"Content-Type: application/x-sentry-envelope"}, "{}\n{}\n{}\n"};
}

std::unique_ptr<Transport> NewTransport(std::string caDirectory = {}) {
  auto transport = NewHttpTransport({.timeout = 10s, .caDirectory = std::move(caDirectory)});
  EXPECT_TRUE(transport);
  return std::move(*transport);
}

// A plain-HTTP delivery through a proxy names the whole address and never looks the collector
// up itself; the proxy's credentials go along.
TEST(TransportTest, PlainHttpGoesThroughTheProxyWithItsCredentials) {
  CaptureServer proxy({200, {"Retry-After: 30"}, true});
  ScopedEnvironment environment(
      With({{"http_proxy", fmt::format("http://user:p%40ss@127.0.0.1:{}", proxy.port())}}));
  auto response = NewTransport()->Send(Envelope("http://collector.invalid:9000/api/42/envelope/"));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->retryAfter, "30");
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://collector.invalid:9000/api/42/envelope/");
  EXPECT_EQ(requests[0].headers["host"], "collector.invalid:9000");
  EXPECT_EQ(requests[0].headers["proxy-authorization"], "Basic dXNlcjpwQHNz");
  EXPECT_EQ(requests[0].body, "{}\n{}\n{}\n");
}

// A host that no_proxy names is reached directly even with a proxy configured.
TEST(TransportTest, NoProxyHostIsReachedDirectly) {
  CaptureServer collector;
  TunnelProxy proxy;
  ScopedEnvironment environment(
      With({{"http_proxy", proxy.Url()}, {"no_proxy", "localhost,127.0.0.0/8"}}));
  auto response = NewTransport()->Send(
      Envelope(fmt::format("http://127.0.0.1:{}/api/42/envelope/", collector.port())));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(collector.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

// A test CA and a certificate for "localhost" made with the openssl tool, the CA laid out as a
// hashed certificate directory like the system's.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string d = dir_->path();
    dir_->Write("server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    const std::string script = fmt::format(
        "set -e; cd {0}; mkdir trusted empty; exec 2>openssl.log;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=verdane-test-ca -keyout ca.key -out trusted/ca.pem >/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
        " -keyout server.key -out server.csr >/dev/null;"
        "openssl x509 -req -in server.csr -CA trusted/ca.pem -CAkey ca.key -CAcreateserial"
        " -days 2 -extfile server.ext -out server.pem >/dev/null;"
        "openssl rehash trusted",
        d);
    ASSERT_EQ(std::system(("sh -c '" + script + "'").c_str()), 0)
        << "openssl failed; see " << d << "/openssl.log";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static CaptureTls Identity() { return {dir_->File("server.pem"), dir_->File("server.key")}; }
  static std::string Trusted() { return dir_->File("trusted"); }

  static testing::TempDir* dir_;
};

testing::TempDir* TlsTest::dir_ = nullptr;

struct TlsCase {
  const char* name;
  const char* host;
  bool trustTestCa;     // false: the system's store, which does not know the test CA
  const char* failure;  // nullptr when delivered
};

// HTTPS is delivered only to a peer whose certificate chains to a trusted CA and names the host
// the DSN names.
TEST_F(TlsTest, DeliversOnlyToAVerifiedCollector) {
  const TlsCase cases[] = {
      {"trusted and named", "localhost", true, nullptr},
      {"address not in the certificate", "127.0.0.1", true,
       "certificate not trusted: IP address mismatch"},
      {"issuer unknown to the system store", "localhost", false,
       "certificate not trusted: unable to get local issuer certificate"},
  };
  ScopedEnvironment environment(kNoProxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureServer collector({}, Identity());
    auto response = NewTransport(c.trustTestCa ? Trusted() : "")
                        ->Send(Envelope(fmt::format("https://{}:{}/api/42/envelope/", c.host,
                                                    collector.port())));
    if (c.failure == nullptr) {
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->status, 200);
      ASSERT_EQ(collector.Requests().size(), 1u);
      EXPECT_EQ(collector.Requests()[0].target, "/api/42/envelope/");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().Text(), c.failure);
      EXPECT_TRUE(collector.Requests().empty());
    }
  }
}

// Through an HTTP proxy, HTTPS runs in a CONNECT tunnel and is still verified end to end.
TEST_F(TlsTest, HttpsGoesThroughAProxyTunnel) {
  CaptureServer collector({429, {"X-Sentry-Rate-Limits: 60:error:key"}, true}, Identity());
  TunnelProxy proxy;
  ScopedEnvironment environment(With({{"HTTPS_PROXY", proxy.Url()}}));
  auto response = NewTransport(Trusted())->Send(
      Envelope(fmt::format("https://localhost:{}/api/42/envelope/", collector.port())));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->rateLimits, "60:error:key");
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(
      requests[0].starts_with(fmt::format("CONNECT localhost:{} HTTP/1.1\r\n", collector.port())))
      << requests[0];
  EXPECT_EQ(collector.Requests().size(), 1u);
}

// A proxy that refuses the tunnel fails the delivery; nothing goes around it.
TEST_F(TlsTest, RefusedTunnelFailsTheDelivery) {
  CaptureServer collector({}, Identity());
  TunnelProxy proxy(/*refusal=*/407);
  ScopedEnvironment environment(With({{"https_proxy", proxy.Url()}}));
  auto response = NewTransport(Trusted())->Send(
      Envelope(fmt::format("https://localhost:{}/api/42/envelope/", collector.port())));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "proxy refused the tunnel: status 407");
  EXPECT_TRUE(collector.Requests().empty());
}

}  // namespace
}  // namespace verdane::sentry
