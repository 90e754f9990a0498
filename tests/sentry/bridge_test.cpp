#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.hpp"
#include "logger/logger.hpp"
#include "logger/sentry/client.hpp"
#include "logger/sentry/sentry_core.hpp"
#include "logger/sentry/sentry_logger.hpp"
#include "sentry/capture_server.hpp"
#include "sentry/recording_core.hpp"

namespace verdane::sentrytest {
namespace {

// Outside the logger's namespace, so these tests' frames count as program code in traces.
using namespace verdane::logger;

using namespace std::chrono_literals;

// The event inside one captured envelope.
json::Object EventOf(const CapturedRequest& request) {
  const std::string& body = request.body;
  const auto second = body.find('\n', body.find('\n') + 1);
  auto value = json::ReadExactly(std::string_view(body).substr(second + 1));
  EXPECT_TRUE(value && value->IsObject());
  return value ? value->AsObject() : json::Object{};
}

std::vector<std::string> BreadcrumbMessages(const json::Object& event) {
  std::vector<std::string> messages;
  for (const auto& crumb : event.at("breadcrumbs").AsObject().at("values").AsArray()) {
    messages.push_back(crumb.AsObject().at("message").AsString());
  }
  return messages;
}

// A reporting logger over a recording base output and a client that posts to a capture server.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sentry-bridge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    client_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Configure keeps the tags path for the bridge; its own output goes to a file of the test.
  void ConfigureWithTags(const std::string& tagsContent, Level level = Level::Info) {
    const auto tags = dir_ / "tags.json";
    std::ofstream(tags) << tagsContent;
    LoggerSettings settings;
    settings.LogFilePaths = {(dir_ / "out.log").string()};
    settings.SentryTagsPath = tags.string();
    settings.Level = static_cast<std::int8_t>(level);
    Configure(settings);
  }

  std::shared_ptr<sentry::Client> NewClient() {
    sentry::Options options;
    options.dsn = server_.Dsn("bridgekey", "9");
    options.release = "1.0";
    options.queueCapacity = 1000;
    auto client = sentry::Client::New(options);
    EXPECT_TRUE(client) << client.error().Text();
    client_ = *client;
    return client_;
  }

  // S-like logger over `base` plus the bridge, with the default sampling.
  SugaredLogger Reporting(std::shared_ptr<RecordingCore> base) {
    auto logger = modifyToSentryLogger(Logger(std::move(base)), NewClient(), 0ns, 0, 0);
    EXPECT_TRUE(logger) << logger.error().Text();
    return SugaredLogger(*logger);
  }

  std::vector<json::Object> Events() {
    EXPECT_TRUE(client_->Flush(20s));
    std::vector<json::Object> events;
    for (const auto& request : server_.Requests()) events.push_back(EventOf(request));
    return events;
  }

  std::string LogFile() {
    std::ifstream in(dir_ / "out.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  CaptureServer server_;
  std::shared_ptr<sentry::Client> client_;
};

TEST_F(BridgeTest, ErrorRecordBecomesEventWithTagsBreadcrumbsAndCallerStack) {
  ConfigureWithTags(R"({"name":"n","version":"v","firewall":1,"strategy":"s",)"
                    R"("server_id":"abc","component":"web"})");
  auto base = std::make_shared<RecordingCore>(Level::Info);
  SugaredLogger log = Reporting(base);
  log.Info("connection opened");
  log.Errorf("Failed to execute command: {}", "broken pipe");

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  auto requests = server_.Requests();
  EXPECT_EQ(requests[0].headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=verdane-agent-proxy/1.0, sentry_key=bridgekey");
  const json::Object& event = events[0];
  EXPECT_EQ(event.at("level").AsString(), "error");
  EXPECT_EQ(event.at("message").AsObject().at("formatted").AsString(),
            "Failed to execute command: broken pipe");
  EXPECT_EQ(event.at("tags"),
            json::Value(json::Object{{"component", "system"}, {"server_id", "abc"}}));
  EXPECT_EQ(event.at("extra"), json::Value(json::Object{}));
  EXPECT_EQ(
      BreadcrumbMessages(event),
      (std::vector<std::string>{"connection opened", "Failed to execute command: broken pipe"}));
  const auto& crumbs = event.at("breadcrumbs").AsObject().at("values").AsArray();
  EXPECT_EQ(crumbs[0].AsObject().at("level").AsString(), "info");
  EXPECT_EQ(crumbs[1].AsObject().at("level").AsString(), "error");

  // The trace ends at this test's logging call; nothing of the logging machinery is in it.
  const auto& frames = event.at("threads")
                           .AsObject()
                           .at("values")
                           .AsArray()[0]
                           .AsObject()
                           .at("stacktrace")
                           .AsObject()
                           .at("frames")
                           .AsArray();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back()
                .AsObject()
                .at("function")
                .AsString()
                .find("ErrorRecordBecomesEventWithTagsBreadcrumbsAndCallerStack"),
            std::string::npos)
      << frames.back().AsObject().at("function").AsString();
  for (const auto& frame : frames) {
    EXPECT_FALSE(frame.AsObject().at("function").AsString().starts_with("verdane::logger::"));
  }
  // Both records also reached the base output.
  EXPECT_EQ(base->Entries().size(), 2u);
}

// Records under the base level are not printed but still become breadcrumbs; debug records are
// printed in debug mode but never reported.
TEST_F(BridgeTest, BreadcrumbsIgnoreTheBaseLevelButNeverTakeDebug) {
  ConfigureWithTags("{}");
  auto base = std::make_shared<RecordingCore>(Level::Error);
  SugaredLogger log = Reporting(base);
  log.Info("quiet info");
  log.Warn("quiet warning");
  log.Error("loud error");

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(BreadcrumbMessages(events[0]),
            (std::vector<std::string>{"quiet info", "quiet warning", "loud error"}));
  EXPECT_EQ(events[0]
                .at("breadcrumbs")
                .AsObject()
                .at("values")
                .AsArray()[1]
                .AsObject()
                .at("level")
                .AsString(),
            "warning");
  ASSERT_EQ(base->Entries().size(), 1u);
  EXPECT_EQ(base->Entries()[0].message, "loud error");

  auto debugBase = std::make_shared<RecordingCore>(Level::Debug);
  SugaredLogger debugLog = Reporting(debugBase);
  debugLog.Debug("debug detail");
  debugLog.Error("after debug");
  events = Events();  // both loggers report to the same server
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(BreadcrumbMessages(events[1]), (std::vector<std::string>{"after debug"}));
  EXPECT_EQ(debugBase->Entries().size(), 2u);
}

TEST_F(BridgeTest, KeepsTheNewestHundredBreadcrumbs) {
  ConfigureWithTags("{}");
  SugaredLogger log = Reporting(std::make_shared<RecordingCore>(Level::Info));
  for (int i = 1; i <= 150; ++i) log.Infof("step {}", i);
  log.Error("done");
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  auto messages = BreadcrumbMessages(events[0]);
  ASSERT_EQ(messages.size(), 100u);
  EXPECT_EQ(messages.front(), "step 52");
  EXPECT_EQ(messages.back(), "done");
}

// With the defaults one message is reported for its first 100 occurrences in the window, then
// every 100th; dropped records leave no breadcrumb either.
TEST_F(BridgeTest, SamplesRepeatedRecordsBeforeTheBridge) {
  ConfigureWithTags("{}");
  auto base = std::make_shared<RecordingCore>(Level::Info);
  SugaredLogger log = Reporting(base);
  for (int i = 0; i < 150; ++i) log.Error("same failure");
  EXPECT_EQ(Events().size(), 100u);
  for (int i = 150; i < 200; ++i) log.Error("same failure");
  log.Error("other failure");
  auto events = Events();
  ASSERT_EQ(events.size(), 102u);
  EXPECT_EQ(BreadcrumbMessages(events.back()).size(), 100u);
  EXPECT_EQ(BreadcrumbMessages(events.back()).back(), "other failure");
  EXPECT_EQ(base->Entries().size(), 201u);  // the base output has its own sampling, not this one
}

TEST_F(BridgeTest, FieldsBecomeExtraAndErrorsBecomeExceptions) {
  ConfigureWithTags("{}");
  SugaredLogger log = Reporting(std::make_shared<RecordingCore>(Level::Info));
  log.Errorw("request failed", {{"attempt", std::int64_t{2}},
                                {"path", std::string("/api")},
                                {"cause", Error::New("broken pipe")}});
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("extra"), json::Value(json::Object{{"attempt", 2}, {"path", "/api"}}));
  const auto& exceptions = events[0].at("exception").AsObject().at("values").AsArray();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].AsObject().at("value").AsString(), "broken pipe");
}

// A fatal record ends the process right after it is written, so the bridge waits for delivery
// before returning.
TEST_F(BridgeTest, FatalRecordIsDeliveredBeforeWriteReturns) {
  auto bridge = SentryCore::New({}, NewClient());
  ASSERT_TRUE(bridge);
  Entry entry{.level = Level::Fatal,
              .time = std::chrono::system_clock::now(),
              .message = "Failed to create secret manager: boom",
              .caller = {},
              .fields = {},
              .stack = {}};
  (*bridge)->Write(entry);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(EventOf(requests[0]).at("level").AsString(), "fatal");
}

// The whole road of a fatal line: it is printed, reported at level "fatal" and delivered before
// the process ends with status 1.
TEST_F(BridgeTest, FatalLineIsDeliveredBeforeTheProcessEnds) {
  ConfigureWithTags("{}");
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must post to this process's server
  sentry::Options options;
  options.dsn = server_.Dsn();
  EXPECT_EXIT(
      {
        // Made in the child: the parent's sender thread does not exist there.
        auto client = sentry::Client::New(options);
        if (!client || !AddSentryHandler(*client)) std::_Exit(3);
        S().Fatalf("Failed to create secret manager: {}", "boom");
      },
      ::testing::ExitedWithCode(1), "");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(EventOf(requests[0]).at("level").AsString(), "fatal");
  EXPECT_NE(LogFile().find("\tFATAL\tFailed to create secret manager: boom"), std::string::npos);
}

TEST_F(BridgeTest, SyncWaitsForQueuedEvents) {
  auto bridge = SentryCore::New({}, NewClient());
  ASSERT_TRUE(bridge);
  Entry entry{.level = Level::Error,
              .time = std::chrono::system_clock::now(),
              .message = "failure",
              .caller = {},
              .fields = {},
              .stack = {}};
  (*bridge)->Write(entry);
  EXPECT_TRUE((*bridge)->Sync());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(SentryCoreTest, RefusesBreadcrumbLevelAboveEventLevelAndMissingClient) {
  SentryCoreSettings settings;
  settings.breadcrumbLevel = Level::Fatal;
  EXPECT_FALSE(SentryCore::New(settings, nullptr));
  EXPECT_FALSE(SentryCore::New({}, nullptr));
}

TEST(SentryCoreTest, MapsLoggerLevelsToSentryLevels) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Info, "info"},    {Level::Warn, "warning"}, {Level::Error, "error"},
      {Level::DPanic, "fatal"}, {Level::Panic, "fatal"},  {Level::Fatal, "fatal"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(SentryLevel(level), name);
}

// Through S: AddSentryHandler keeps the console output and adds reporting; the tags file error
// is printed but never reported.
TEST_F(BridgeTest, AddSentryHandlerReplacesSAndKeepsItsOutput) {
  LoggerSettings settings;
  settings.LogFilePaths = {(dir_ / "out.log").string()};
  settings.SentryTagsPath = (dir_ / "missing.json").string();
  Configure(settings);
  ASSERT_TRUE(AddSentryHandler(NewClient()));
  S().Errorf("Failed to execute command: {}", "timeout");
  (void)Sync();

  const std::string printed = LogFile();
  EXPECT_NE(printed.find("Failed to read sentry tags file"), std::string::npos) << printed;
  EXPECT_NE(printed.find((dir_ / "missing.json").string()), std::string::npos) << printed;
  EXPECT_NE(printed.find("Failed to execute command: timeout"), std::string::npos) << printed;
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("tags"), json::Value(json::Object{{"component", "system"}}));
  EXPECT_EQ(BreadcrumbMessages(events[0]),
            (std::vector<std::string>{"Failed to execute command: timeout"}));
}

}  // namespace
}  // namespace verdane::sentrytest
