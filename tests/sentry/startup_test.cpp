#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/logger.hpp"
#include "logger/sentry/hub.hpp"
#include "logger/sentry/startup.hpp"
#include "sentry/capture_server.hpp"

namespace verdane::sentrytest {
namespace {

using namespace verdane::logger;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sentry-startup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    LoggerSettings settings;
    settings.LogFilePaths = {(dir_ / "out.log").string()};
    settings.SentryTagsPath = (dir_ / "missing-tags.json").string();
    Configure(settings);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Printed() {
    std::ifstream in(dir_ / "out.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

// Without a DSN nothing of error reporting runs: no line, no flush, S untouched, and the tags
// file is never opened.
TEST_F(StartupTest, EmptyDsnDoesNothing) {
  const auto before = S().base();
  auto flush = SetUpErrorReporting("", "production", "web-1", "unknown");
  EXPECT_FALSE(flush);
  EXPECT_EQ(S().base(), before);
  EXPECT_EQ(Printed(), "");
}

TEST_F(StartupTest, UnusableDsnIsLoggedAndReportingStaysOff) {
  const auto before = S().base();
  auto flush = SetUpErrorReporting("ftp://key@host/1", "production", "web-1", "unknown");
  EXPECT_FALSE(flush);
  EXPECT_EQ(S().base(), before);
  const std::string printed = Printed();
  EXPECT_NE(printed.find("\tERROR\tSentry initialization failed: invalid DSN: "), std::string::npos)
      << printed;
}

TEST_F(StartupTest, UsableDsnAttachesReportingAndHandsBackTheFlush) {
  CaptureServer server;
  auto flush = SetUpErrorReporting(server.Dsn(), "staging", "web-1", "2.0");
  ASSERT_TRUE(flush);
  ASSERT_TRUE(sentry::CurrentClient());
  EXPECT_EQ(sentry::CurrentClient()->options().serverName, "web-1");
  EXPECT_EQ(sentry::CurrentClient()->options().environment, "staging");
  EXPECT_EQ(sentry::CurrentClient()->options().release, "2.0");
  const std::string printed = Printed();
  EXPECT_NE(printed.find("\tERROR\tFailed to read sentry tags file"), std::string::npos);
  EXPECT_NE(printed.find("\tINFO\tSentry integration initialized successfully\n"),
            std::string::npos)
      << printed;

  S().Error("reported failure");
  flush();
  // The 2-second limit is the process's; a loaded test machine gets longer.
  ASSERT_TRUE(sentry::CurrentClient()->Flush(std::chrono::seconds(20)));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);  // the tags file record was printed, not reported
  EXPECT_NE(requests[0].body.find("reported failure"), std::string::npos);
}

}  // namespace
}  // namespace verdane::sentrytest
