/*
 * Runs the whole logger setup as a program would: settings go into Configure, lines are logged
 * through S(), and the results are read from files, standard error and the exit status. Configure
 * changes process-wide state and may end the process, so these cases run inside EXPECT_EXIT, and
 * the parent afterwards checks the files the child left behind. The remaining tests need no child:
 * one reads the debug switch from a string, the other builds its own logger over a recording sink.
 */
#include "logger/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/console_core.hpp"
#include "logger/logger.hpp"
#include "support.hpp"

// A value that counts how often it is formatted.
struct Counted {
  // Shared by all values of the type, so a test has to reset it before counting.
  static inline int formatted = 0;
};

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Parsing of the format spec is inherited from the string_view formatter. The count goes up once
  // for each time a value is really turned into text.
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// Code of the logger module that logs as any program code does.
namespace verdane::logger {
// Must not be inlined: a test looks for this function's name as the first frame of a stack.
[[gnu::noinline]] void LogFromInsideTheLoggerModule() {
  S().Warn("from inside");
}
}  // namespace verdane::logger

namespace logger_test {
namespace {

using testing::ExitedWithCode;
using verdane::logger::Configure;
using verdane::logger::Level;
using verdane::logger::LoggerSettings;
using verdane::logger::S;

// Everything that calls Configure runs in a child process, so each case starts from the
// default logger and its exit status can be checked.
class ConfigureTest : public TempDirTest {
 protected:
  // A DEBUG value from the surrounding shell would switch modes and change nearly every
  // expectation, so it is removed. The child processes inherit this environment, including the UTC
  // zone that makes times end in "Z".
  void SetUp() override {
    TempDirTest::SetUp();
    ::unsetenv("DEBUG");
    ::setenv("TZ", "UTC0", 1);
  }
  // The default level 0 lets Info through and drops Debug.
  static LoggerSettings Outputs(std::vector<std::string> paths, std::int8_t level = 0) {
    LoggerSettings settings;
    settings.LogFilePaths = std::move(paths);
    settings.Level = level;
    return settings;
  }
};

TEST(DebugModeTest, OnlyTrueInAnyLetterCase) {
  // The whole value has to match apart from letter case, so a space before or after it, or one
  // letter more, leaves debug mode off. A null pointer stands for an unset variable.
  const struct {
    const char* value;
    bool on;
  } cases[] = {
      {"true", true}, {"True", true},   {"TRUE", true},   {"tRuE", true},   {nullptr, false},
      {"", false},    {"1", false},     {"yes", false},   {"true ", false}, {" true", false},
      {"t", false},   {"truee", false}, {"false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdane::logger::DebugModeFromValue(c.value), c.on)
        << (c.value ? c.value : "(unset)");
  }
}

TEST_F(ConfigureTest, BeforeConfigureLinesGoToStandardError) {
  // The pattern is matched against the child's standard error and anchored at both ends, so any
  // other output would fail the test. _Exit ends the child without running destructors or exit
  // handlers, so the line must have been written by then.
  EXPECT_EXIT(
      {
        S().Infof("early {}", 1);
        std::_Exit(0);
      },
      ExitedWithCode(0), "^[0-9-]+T[0-9:.]+Z\tINFO\tearly 1\n$");
}

TEST_F(ConfigureTest, WritesToStandardOutputAndAFileInANewDirectory) {
  const std::string captured = Path("stdout.txt");
  const std::string file = Path("logs/sub/proxy.log");
  // Standard output is pointed at a file and the mask is set inside the child, so the test runner
  // keeps its own. Both come before Configure, which makes the directories and opens the outputs.
  EXPECT_EXIT(
      {
        const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::umask(022);
        Configure(Outputs({"stdout", file}));
        S().Info("to both");
        S().Debug("not at info");
        std::_Exit(0);
      },
      ExitedWithCode(0), "");
  const std::regex line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\t"
      "INFO\tto both\n");
  // regex_match has to cover the whole file, so this also proves that the Debug line was left out.
  EXPECT_TRUE(std::regex_match(ReadFile(captured), line)) << ReadFile(captured);
  EXPECT_TRUE(std::regex_match(ReadFile(file), line)) << ReadFile(file);
  EXPECT_EQ(ModeOf(Path("logs")), 0755u);
  EXPECT_EQ(ModeOf(Path("logs/sub")), 0755u);
}

TEST_F(ConfigureTest, AnOutputThatCannotBeOpenedEndsTheProcessWithStatus2) {
  // Here the directory step has no complaint, yet opening fails. That ends the process, unlike an
  // output whose directory cannot be made, which is just skipped.
  const struct {
    std::string entry;
    std::string message;
  } cases[] = {
      {"", "open sink \"\": open : No such file or directory"},
      {dir_, "open sink \"" + dir_ + "\": open " + dir_ + ": Is a directory"},
      {"http://example.test/x",
       "open sink \"http://example.test/x\": no sink found for scheme "
       "\"http\""},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          Configure(Outputs({Path("fine.log"), c.entry}));
          S().Info("never written");
          std::_Exit(0);
        },
        ExitedWithCode(2), "^" + c.message + "\n$")
        << c.entry;
  }
  // One good output is not enough to go on: the file was listed first, but nothing was logged to
  // it.
  EXPECT_EQ(ReadFile(Path("fine.log")), "");
}

TEST_F(ConfigureTest, OutputsWhoseDirectoryCannotBeMadeAreSkipped) {
  // A regular file where a directory is needed makes the mkdir below it fail.
  const std::string plain = Path("plain");
  std::ofstream(plain) << "x";
  // With every output skipped, lines go to standard error.
  EXPECT_EXIT(
      {
        Configure(Outputs({plain + "/logs/a.log"}));
        S().Warn("still logging");
        std::_Exit(0);
      },
      ExitedWithCode(0),
      "^Failed to ensure log directory existance \\(continuing without logfile\\): mkdir " + plain +
          ": Not a directory\n[^\n]*\tWARN\tstill logging\n$");
}

TEST_F(ConfigureTest, DefaultModeSamplesBurstsAndPrintsNoCallerOrStack) {
  const std::string file = Path("a.log");
  EXPECT_EXIT(
      {
        Configure(Outputs({file}));
        for (int i = 0; i < 30; ++i) S().Errorf("agent down: {}", "refused");
        S().Warn("once");
        std::_Exit(0);
      },
      ExitedWithCode(0), "");
  const auto lines = SplitLines(ReadFile(file));
  // Of the 30 equal errors 25 pass and 5 are dropped. The warning is another message with a count
  // of its own, so 25 + 1 = 26. A stack under any of them would add lines and break the number.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_NE(lines[0].find("\tERROR\tagent down: refused"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(".cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[25].find("\tWARN\tonce"), std::string::npos) << lines[25];
}

TEST_F(ConfigureTest, DebugModeShowsDebugCallersAndStacksWithoutSampling) {
  const std::string file = Path("a.log");
  // DEBUG is set in the child, before Configure, so it takes effect there and does not leak into
  // other tests.
  EXPECT_EXIT(
      {
        ::setenv("DEBUG", "True", 1);
        // The level from the settings gives way to debug.
        Configure(Outputs({file}, 2));
        S().Debugf("detail {}", 7);
        for (int i = 0; i < 30; ++i) S().Info("repeated");
        S().Warnf("careful {}", "now");
        std::_Exit(0);
      },
      ExitedWithCode(0), "");
  const auto lines = SplitLines(ReadFile(file));
  // One debug line, 30 info lines and the warning make 32, at indexes 0 to 31. The warning's stack
  // follows with at least one frame of two lines, at 32 and 33.
  ASSERT_GE(lines.size(), 34u);
  const std::regex caller("[^\t]+\t(DEBUG|INFO|WARN)\tlogger/setup_test\\.cpp:[0-9]+\t.*");
  EXPECT_TRUE(std::regex_match(lines[0], caller)) << lines[0];
  EXPECT_NE(lines[0].find("\tDEBUG\t"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\tdetail 7"), std::string::npos) << lines[0];
  for (int i = 1; i <= 30; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], caller)) << lines[i];
    EXPECT_NE(lines[i].find("\tINFO\t"), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(std::regex_match(lines[31], caller)) << lines[31];
  EXPECT_NE(lines[31].find("\tWARN\t"), std::string::npos) << lines[31];
  // The stack begins at this test's own logging call, not inside the logger.
  EXPECT_NE(lines[32].find("DebugModeShowsDebugCallersAndStacks"), std::string::npos) << lines[32];
  EXPECT_EQ(lines[33].rfind("\t", 0), 0u) << lines[33];
  EXPECT_NE(lines[33].find("setup_test.cpp:"), std::string::npos) << lines[33];
}

// Only the loggers' own frames are left out: code that merely lives in the logger's namespace
// is where the stack begins.
TEST_F(ConfigureTest, DebugStackKeepsLoggingCodeOfTheLoggerModule) {
  const std::string file = Path("a.log");
  EXPECT_EXIT(
      {
        ::setenv("DEBUG", "true", 1);
        Configure(Outputs({file}, 0));
        verdane::logger::LogFromInsideTheLoggerModule();
        std::_Exit(0);
      },
      ExitedWithCode(0), "");
  const auto lines = SplitLines(ReadFile(file));
  ASSERT_GE(lines.size(), 2u);
  // Position 0 is the only place this can match, so the frame must begin with the full name.
  EXPECT_EQ(lines[1].rfind("verdane::logger::LogFromInsideTheLoggerModule", 0), 0u) << lines[1];
}

TEST_F(ConfigureTest, FatalWritesFlushesAndExitsWith1) {
  const std::string file = Path("a.log");
  // The _Exit(0) after the fatal call is there to be missed: if Fatalf returned, the status would
  // be 0 and not 1.
  EXPECT_EXIT(
      {
        Configure(Outputs({file}));
        S().Fatalf("Failed to create secret manager: {}", "boom");
        std::_Exit(0);
      },
      ExitedWithCode(1), "");
  const auto lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tFATAL\tFailed to create secret manager: boom"), std::string::npos);
}

TEST_F(ConfigureTest, FatalEndsTheProcessEvenAboveTheConfiguredLevel) {
  const std::string file = Path("a.log");
  // Level 6 is above Fatal, so the line itself is dropped, but the process must still end with 1.
  EXPECT_EXIT(
      {
        Configure(Outputs({file}, 6));
        S().Fatal("silenced but final");
        std::_Exit(0);
      },
      ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(file), "");
}

TEST_F(ConfigureTest, KeepsErrorReportingSettingsOnlyWhenPositive) {
  // The settings are kept for the whole process, so they are checked in the child, which reports a
  // mismatch as status 3. A period of -1s and a first count of 0 are not positive and give way to
  // 10 minutes and 100, while 7 is kept.
  EXPECT_EXIT(
      {
        using namespace std::chrono_literals;
        LoggerSettings settings = Outputs({"stderr"});
        settings.SentryTagsPath = "/etc/tags";
        settings.SentrySamplePeriod = -1s;
        settings.SentryFirstN = 0;
        settings.SentryThereafter = 7;
        Configure(settings);
        const auto kept = verdane::logger::GetErrorReportingSettings();
        const bool ok = kept.TagsPath == "/etc/tags" && kept.SamplePeriod == 10min &&
                        kept.FirstN == 100 && kept.Thereafter == 7;
        std::_Exit(ok ? 0 : 3);
      },
      ExitedWithCode(0), "");
}

// Takes every record and drops it; its one purpose is a Sync error with a text that can be
// recognised.
class FailingSyncCore : public verdane::logger::Core {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const verdane::logger::Entry&) override {}
  verdane::Status Sync() override {
    return verdane::Fail(verdane::Error::New("bridge flush failed"));
  }
};

TEST_F(ConfigureTest, SyncReturnsTheFlushOfTheFormattingLogger) {
  EXPECT_EXIT(
      {
        Configure(Outputs({Path("a.log")}));
        verdane::logger::ReplaceS(
            std::make_shared<verdane::logger::Logger>(std::make_shared<FailingSyncCore>()));
        auto synced = verdane::logger::Sync();
        std::_Exit(!synced && synced.error().Text() == "bridge flush failed" ? 0 : 3);
      },
      ExitedWithCode(0), "");
}

TEST(SugaredLoggerTest, ADisabledLevelNeverFormatsItsArguments) {
  auto sink = std::make_shared<RecordingSink>();
  const std::vector<std::shared_ptr<verdane::logger::Sink>> sinks{sink};
  auto base = std::make_shared<verdane::logger::Logger>(
      std::make_shared<verdane::logger::ConsoleCore>(Level::Info, false, sinks, sinks));
  verdane::logger::SugaredLogger log(base);
  // Reset first, because the counter is static and keeps its value between uses.
  Counted::formatted = 0;
  log.Debugf("value {}", Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  log.Infof("value {}", Counted{});
  // Shows that the zero above came from the level check and not from a formatter that is never
  // used.
  EXPECT_EQ(Counted::formatted, 1);
  ASSERT_EQ(sink->writes.size(), 1u);
  // The line feed in the pattern also shows that nothing follows the message, neither fields nor a
  // stack.
  EXPECT_NE(sink->writes[0].find("\tINFO\tvalue counted\n"), std::string::npos);
}

}  // namespace
}  // namespace logger_test
