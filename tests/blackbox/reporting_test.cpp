// Error reporting as an operator meets it: the daemon's own failures reach a Sentry endpoint
// (a capture server on loopback), with the host's tags, and never with a secret.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "blackbox/daemon.hpp"
#include "blackbox/requests.hpp"
#include "json/reader.hpp"
#include "sentry/capture_server.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

constexpr const char* kSecret = "reporting-secret-5e4d3c2b1a";

// The event line of an envelope: its third line.
json::Object EventOf(const sentrytest::CapturedRequest& request) {
  std::string body = request.body;
  for (int skip = 0; skip < 2; ++skip) body.erase(0, body.find('\n') + 1);
  auto event = json::ReadFirst(body);
  EXPECT_TRUE(event && event->IsObject()) << request.body;
  return event && event->IsObject() ? event->AsObject() : json::Object{};
}

std::string Text(const json::Object& object, const std::string& name) {
  auto it = object.find(name);
  return it != object.end() && it->second.IsString() ? it->second.AsString() : "";
}

Daemon::Env ReportingEnv(const TempDir& dir, const sentrytest::CaptureServer& capture) {
  return {
      {"VERDANE_PROXY_HOST", "127.0.0.1"},
      {"VERDANE_PROXY_PORT", "0"},
      {"VERDANE_PROXY_LOG_FILE_PATHS", "stdout"},
      {"VERDANE_PROXY_JWT_SECRET_PATH", dir.File("current")},
      {"VERDANE_PROXY_JWT_SECRET_PATH_OLD", dir.File("old")},
      {"VERDANE_PROXY_SOCKET_PATH", dir.File("no-agent.sock")},
      {"VERDANE_PROXY_SENTRY_DSN", capture.Dsn("f00dfeed", "7")},
      {"VERDANE_PROXY_SENTRY_TAGS_PATH", dir.File("tags")},
      {"VERDANE_PROXY_SENTRY_ENV", "staging"},
  };
}

// A failed agent call is one error event carrying the log message, the tags and the key.
TEST(ReportingTest, AgentFailureBecomesOneErrorEvent) {
  TempDir dir;
  dir.Write("current", kSecret);
  dir.Write("tags", R"({"hostgroup":"eu-1","component":"web","shard":3})");
  sentrytest::CaptureServer capture;
  Daemon daemon(ReportingEnv(dir, capture));
  unsigned short port = daemon.WaitForPort();
  ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();
  EXPECT_NE(daemon.Stdout().find("Sentry integration initialized successfully"), std::string::npos);

  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string token =
      SignToken(R"({"exp":)" + std::to_string(now + 600) + R"(,"username":"u1"})", kSecret);
  RawHttpClient client(port);
  auto res = client.RoundTrip(Post("/api/v1/rpc", "Authorization: Bearer " + token + "\r\n",
                                   R"({"command":["config","show"]})"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500);

  ASSERT_TRUE(capture.WaitFor(1)) << daemon.Stdout();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);

  auto requests = capture.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/7/envelope/");
  EXPECT_NE(requests[0].headers["x-sentry-auth"].find("sentry_key=f00dfeed"), std::string::npos);
  json::Object event = EventOf(requests[0]);
  EXPECT_EQ(Text(event, "level"), "error");
  EXPECT_EQ(Text(event, "environment"), "staging");
  EXPECT_EQ(Text(event, "release"), "unknown");
  ASSERT_TRUE(event["message"].IsObject());
  EXPECT_EQ(Text(event["message"].AsObject(), "formatted").rfind("Failed to execute command: ", 0),
            0u);
  ASSERT_TRUE(event["tags"].IsObject());
  const json::Object& tags = event["tags"].AsObject();
  EXPECT_EQ(Text(tags, "component"), "system");
  EXPECT_EQ(Text(tags, "hostgroup"), "eu-1");
  EXPECT_EQ(Text(tags, "shard"), "3");
  for (const auto& request : requests) {
    EXPECT_EQ(request.body.find(kSecret), std::string::npos);
    EXPECT_EQ(request.body.find(token), std::string::npos);
  }
}

// A secret store that cannot be created ends the process, but only after its fatal line has
// been delivered as a fatal event.
TEST(ReportingTest, FatalStartupFailureIsReportedBeforeTheExit) {
  TempDir dir;
  dir.Write("blocker", "a file where a directory must go");
  sentrytest::CaptureServer capture;
  Daemon::Env env = ReportingEnv(dir, capture);
  env["VERDANE_PROXY_JWT_SECRET_PATH"] = dir.File("blocker/secrets/current");
  Daemon daemon(env);
  EXPECT_EQ(daemon.Wait(), 1);
  auto requests = capture.Requests();
  ASSERT_EQ(requests.size(), 1u) << daemon.Stdout();
  json::Object event = EventOf(requests[0]);
  EXPECT_EQ(Text(event, "level"), "fatal");
  ASSERT_TRUE(event["message"].IsObject());
  EXPECT_EQ(Text(event["message"].AsObject(), "formatted")
                .rfind("Failed to create secret manager: failed to create directory for current "
                       "secret: ",
                       0),
            0u);
}

}  // namespace
}  // namespace verdane::testing
