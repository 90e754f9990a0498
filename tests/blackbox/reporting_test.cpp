// Error reporting as an operator meets it: the daemon's own failures reach a Sentry endpoint
// (a capture server on loopback), with the host's tags, and never with a secret.

#include <chrono>
#include <cstdio>
#include <filesystem>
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

// The build id of an ELF file as `readelf` prints it, in hex; empty when it has none.
std::string BuildIdOfFile(const std::string& path) {
  std::string out;
  if (FILE* pipe = ::popen(("readelf -n '" + path + "'").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  const std::string marker = "Build ID: ";
  auto at = out.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return out.substr(at, out.find_first_not_of("0123456789abcdef", at) - at);
}

std::uint64_t Address(const json::Value& hex) {
  return hex.IsString() ? std::stoull(hex.AsString(), nullptr, 16) : 0;
}

// A server holding the daemon's debug file can place every frame of the program's own code: the
// event lists the daemon's image by its build id, and those frames' addresses fall inside it.
void ExpectSymbolicatable(json::Object& event) {
  ASSERT_TRUE(event["debug_meta"].IsObject()) << "no debug_meta";
  const json::Array& images = event["debug_meta"].AsObject().at("images").AsArray();
  const std::string program = std::filesystem::canonical(VERDANE_PROXY_BINARY).string();
  const json::Object* daemon = nullptr;
  for (const auto& image : images) {
    if (Text(image.AsObject(), "code_file") == program) daemon = &image.AsObject();
  }
  ASSERT_NE(daemon, nullptr) << "no image for " << program;
  EXPECT_EQ(Text(*daemon, "type"), "elf");
  const std::string buildId = BuildIdOfFile(program);
  ASSERT_EQ(buildId.size(), 40u);
  EXPECT_EQ(Text(*daemon, "code_id"), buildId);
  // The first three GUID fields byte-swapped, as native SDKs send it.
  const std::string swapped =
      buildId.substr(6, 2) + buildId.substr(4, 2) + buildId.substr(2, 2) + buildId.substr(0, 2) +
      "-" + buildId.substr(10, 2) + buildId.substr(8, 2) + "-" + buildId.substr(14, 2) +
      buildId.substr(12, 2) + "-" + buildId.substr(16, 4) + "-" + buildId.substr(20, 12);
  EXPECT_EQ(Text(*daemon, "debug_id"), swapped);
  const std::uint64_t low = Address(daemon->at("image_addr"));
  const std::uint64_t high = low + static_cast<std::uint64_t>(daemon->at("image_size").AsNumber());

  // The stack hangs on the first error value when the record carried one, else on the thread.
  const json::Value* holder = nullptr;
  if (event["exception"].IsObject()) {
    holder = &event["exception"].AsObject().at("values").AsArray().at(0);
  } else if (event["threads"].IsObject()) {
    holder = &event["threads"].AsObject().at("values").AsArray().at(0);
  }
  ASSERT_TRUE(holder != nullptr && holder->AsObject().contains("stacktrace")) << "no stack";
  const json::Array& frames = holder->AsObject().at("stacktrace").AsObject().at("frames").AsArray();
  int own = 0;
  for (const auto& frame : frames) {
    const json::Object& f = frame.AsObject();
    // A frame without a name, or of Boost's or the standard library's code, is never ours.
    const std::string function = Text(f, "function");
    if (function == "<unknown>" || function.starts_with("boost") || function.starts_with("std::")) {
      EXPECT_FALSE(f.at("in_app").AsBool()) << function;
    }
    if (!f.at("in_app").AsBool()) continue;
    ++own;
    const std::uint64_t address = Address(f.at("instruction_addr"));
    EXPECT_TRUE(address >= low && address < high) << Text(f, "function");
  }
  EXPECT_GT(own, 0) << "no frame of the daemon's own code";
}

Daemon::Env ReportingEnv(const TempDir& dir, const sentrytest::CaptureServer& capture) {
  Daemon::Env env = DaemonEnv(dir.path(), dir.File("no-agent.sock"));
  env["VERDANE_PROXY_SENTRY_DSN"] = capture.Dsn("f00dfeed", "7");
  env["VERDANE_PROXY_SENTRY_TAGS_PATH"] = dir.File("tags");
  env["VERDANE_PROXY_SENTRY_ENV"] = "staging";
  return env;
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
  ExpectSymbolicatable(event);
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
