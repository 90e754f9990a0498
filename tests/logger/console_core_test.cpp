/*
 * Writes hand-made records through the console, tee and sampling cores and compares what arrives.
 * The console tests look at in-memory sinks that can be told to fail, except for the threaded one,
 * which goes through a real file and reads it back. The tee and sampling tests put a recording
 * core behind the core under test, so they see which records were let through, not how they are
 * printed. Records carry one fixed instant, which makes the printed time and the sampling window
 * predictable.
 */
#include "logger/console_core.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "logger/sampling_core.hpp"
#include "logger/tee_core.hpp"
#include "support.hpp"

namespace logger_test {
namespace {

using namespace std::chrono;
using verdane::logger::ConsoleCore;
using verdane::logger::Core;
using verdane::logger::Entry;
using verdane::logger::Level;
using verdane::logger::Sink;

const system_clock::time_point kInstant = sys_days{2024y / 3 / 5} + 7h;

Entry MakeEntry(Level level, std::string message) {
  Entry entry;
  entry.level = level;
  entry.time = kInstant;
  entry.message = std::move(message);
  return entry;
}

class ConsoleCoreTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC0"};
  std::shared_ptr<RecordingSink> first_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> second_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> errors_ = std::make_shared<RecordingSink>();
  // Declared last because members are built in order and this one takes the sinks above. The error
  // output is a sink of its own, so failure reports can be told from log lines.
  ConsoleCore core_{Level::Info, false, {first_, second_}, {errors_}};
};

TEST_F(ConsoleCoreTest, WritesEachLineOnceToEveryOutputInOneWrite) {
  core_.Write(MakeEntry(Level::Info, "one"));
  // Goes straight to Write without asking Enabled first, so the core itself has to drop it.
  core_.Write(MakeEntry(Level::Debug, "below the level"));
  const std::vector<std::string> want{"2024-03-05T07:00:00.000Z\tINFO\tone\n"};
  EXPECT_EQ(first_->writes, want);
  EXPECT_EQ(second_->writes, want);
  EXPECT_TRUE(errors_->writes.empty());
}

TEST_F(ConsoleCoreTest, AFailedWriteIsReportedAndTheOtherOutputsStillGetTheLine) {
  // The failing sink comes first in the list, so a loop that stopped at the first error would
  // leave the second one empty.
  first_->failWrites = true;
  core_.Write(MakeEntry(Level::Error, "lost on one output"));
  EXPECT_EQ(second_->writes,
            std::vector<std::string>{"2024-03-05T07:00:00.000Z\tERROR\tlost on one output\n"});
  // The report is stamped with the record's own time, not with the moment of the failure.
  EXPECT_EQ(
      errors_->writes,
      std::vector<std::string>{"2024-03-05T07:00:00.000Z write error: write fake: device full\n"});
}

TEST_F(ConsoleCoreTest, FlushesOnlyAfterRecordsAboveError) {
  const struct {
    Level level;
    int syncs;
  } cases[] = {{Level::Info, 0}, {Level::Error, 0}, {Level::DPanic, 1}, {Level::Fatal, 1}};
  for (const auto& c : cases) {
    // A new sink for each case, so that the sync count starts from zero.
    auto sink = std::make_shared<RecordingSink>();
    ConsoleCore core(Level::Info, false, {sink}, {sink});
    core.Write(MakeEntry(c.level, "x"));
    EXPECT_EQ(sink->syncs, c.syncs) << verdane::logger::LevelName(c.level);
  }
}

TEST_F(ConsoleCoreTest, SyncReachesEveryOutputAndNamesEachFailure) {
  first_->failSyncs = true;
  second_->failSyncs = true;
  auto synced = core_.Sync();
  ASSERT_FALSE(synced);
  // Both failures are joined into one error with "; " between them, so the first one must not end
  // the loop over the outputs.
  EXPECT_EQ(synced.error().Text(), "sync fake: invalid argument; sync fake: invalid argument");
  EXPECT_EQ(first_->syncs, 1);
  EXPECT_EQ(second_->syncs, 1);
}

TEST(ConsoleCoreStackTest, OnlyDebugModeAsksForStacksFromWarnUp) {
  auto sink = std::make_shared<RecordingSink>();
  const ConsoleCore debug(Level::Debug, true, {sink}, {sink});
  // Its level lets Error through, so the missing stack can only come from the debug flag being
  // off.
  const ConsoleCore plain(Level::Debug, false, {sink}, {sink});
  EXPECT_FALSE(debug.WantsStack(Level::Info));
  EXPECT_TRUE(debug.WantsStack(Level::Warn));
  EXPECT_TRUE(debug.WantsStack(Level::Fatal));
  EXPECT_FALSE(plain.WantsStack(Level::Error));
}

using ConsoleCoreFileTest = TempDirTest;

TEST_F(ConsoleCoreFileTest, ConcurrentLinesNeverInterleave) {
  auto sinks = verdane::logger::OpenSinks({Path("a.log")});
  ASSERT_TRUE(sinks);
  ConsoleCore core(Level::Info, false, *sinks, *sinks);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::string payload(500, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest may be referenced
    // since the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        core.Write(MakeEntry(Level::Info, std::to_string(t) + payload + std::to_string(t)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = SplitLines(ReadFile(Path("a.log")));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    // The messages hold no tab, so the last one in a line stands right before the message.
    const auto tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string message = line.substr(tab + 1);
    // 500 payload bytes plus one digit at either end make 502. A line mixed from two threads would
    // show a wrong length or two different digits.
    ASSERT_EQ(message.size(), payload.size() + 2) << line;
    EXPECT_EQ(message.front(), message.back()) << line;
  }
}

// A Core that keeps what it takes, above a fixed level.
class KeepingCore : public Core {
 public:
  explicit KeepingCore(Level level, bool stacks = false) : level_(level), stacks_(stacks) {}
  bool Enabled(Level level) const override { return level >= level_; }
  bool WantsStack(Level level) const override { return stacks_ && Enabled(level); }
  void Write(const Entry& entry) override {
    // Filters here as well, so the list holds what this core takes even if the caller never asked
    // Enabled.
    if (Enabled(entry.level)) messages.push_back(entry.message);
  }
  verdane::Status Sync() override { return {}; }
  std::vector<std::string> messages;

 private:
  Level level_;
  bool stacks_;
};

TEST(TeeCoreTest, EachCoreDecidesByItself) {
  auto errorsOnly = std::make_shared<KeepingCore>(Level::Error, true);
  auto fromInfo = std::make_shared<KeepingCore>(Level::Info);
  verdane::logger::TeeCore tee({errorsOnly, fromInfo});
  EXPECT_FALSE(tee.Enabled(Level::Debug));
  EXPECT_TRUE(tee.Enabled(Level::Info));
  // The first core wants stacks but does not take Warn; the second takes Warn but wants no stacks.
  EXPECT_FALSE(tee.WantsStack(Level::Warn));
  EXPECT_TRUE(tee.WantsStack(Level::Error));

  tee.Write(MakeEntry(Level::Info, "info"));
  tee.Write(MakeEntry(Level::Error, "error"));
  EXPECT_EQ(errorsOnly->messages, std::vector<std::string>{"error"});
  EXPECT_EQ(fromInfo->messages, (std::vector<std::string>{"info", "error"}));
}

TEST(SamplingCoreTest, SamplesWhatTheInnerCoreTakes) {
  auto inner = std::make_shared<KeepingCore>(Level::Info);
  // Lets the first 2 through and then every 3rd. All the records share one instant, so they stay
  // within a single one second window.
  verdane::logger::SamplingCore core(inner, seconds(1), 2, 3);
  for (int i = 0; i < 6; ++i) core.Write(MakeEntry(Level::Warn, "again"));
  core.Write(MakeEntry(Level::Warn, "other"));
  // The 1st, 2nd and 5th pass (5 - 2 is a multiple of 3).
  EXPECT_EQ(inner->messages, (std::vector<std::string>{"again", "again", "again", "other"}));
}

}  // namespace
}  // namespace logger_test
