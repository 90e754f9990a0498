#include "logger/sampler.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logger_test {
namespace {

using namespace std::chrono;
using verdane::logger::Level;
using verdane::logger::Sampler;

const system_clock::time_point kStart = sys_days{2024y / 3 / 5} + 7h;

// Which of `count` records of one message, all at `time`, pass (numbered from 1).
std::set<int> Passing(Sampler& sampler, int count, system_clock::time_point time,
                      Level level = Level::Error, std::string_view message = "same") {
  std::set<int> passed;
  for (int n = 1; n <= count; ++n) {
    if (sampler.Check(level, message, time)) passed.insert(n);
  }
  return passed;
}

std::set<int> Range(int from, int to) {
  std::set<int> out;
  for (int n = from; n <= to; ++n) out.insert(n);
  return out;
}

TEST(SamplerTest, FirstRecordsPassThenEveryThereafterTh) {
  auto with = [](std::set<int> base, std::initializer_list<int> more) {
    base.insert(more);
    return base;
  };
  const struct {
    std::int64_t first;
    std::int64_t thereafter;
    int count;
    std::set<int> want;
  } cases[] = {
      // Thirty in a burst: 25 pass; the 50th and 75th pass again.
      {25, 25, 30, Range(1, 25)},
      {25, 25, 80, with(Range(1, 25), {50, 75})},
      {1, 3, 10, {1, 4, 7, 10}},
      // Without a thereafter count nothing passes after the first ones.
      {3, 0, 10, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    Sampler sampler(seconds(1), c.first, c.thereafter);
    EXPECT_EQ(Passing(sampler, c.count, kStart), c.want) << c.first << "/" << c.thereafter;
  }
}

TEST(SamplerTest, WindowStartsWithTheFirstRecordAfterThePreviousOneEnded) {
  Sampler sampler(seconds(1), 2, 100);
  EXPECT_EQ(Passing(sampler, 3, kStart), (std::set<int>{1, 2}));
  // Still inside the window that began at kStart.
  EXPECT_TRUE(Passing(sampler, 1, kStart + 999ms).empty());
  // The window end itself is no longer inside: a new window begins here...
  EXPECT_EQ(Passing(sampler, 3, kStart + 1s + 500ms), (std::set<int>{1, 2}));
  // ...and lasts one second from this record, not from the old window's end.
  EXPECT_TRUE(Passing(sampler, 1, kStart + 2s + 400ms).empty());
  EXPECT_EQ(Passing(sampler, 1, kStart + 2s + 500ms), (std::set<int>{1}));
}

TEST(SamplerTest, CountsPerLevelAndPerMessage) {
  Sampler sampler(seconds(1), 1, 100);
  EXPECT_EQ(Passing(sampler, 2, kStart, Level::Error, "a"), (std::set<int>{1}));
  EXPECT_EQ(Passing(sampler, 2, kStart, Level::Warn, "a"), (std::set<int>{1}));
  EXPECT_EQ(Passing(sampler, 2, kStart, Level::Error, "b"), (std::set<int>{1}));
  // Every level of the scale has counters of its own, the ends included.
  EXPECT_EQ(Passing(sampler, 2, kStart, Level::Debug, "a"), (std::set<int>{1}));
  EXPECT_EQ(Passing(sampler, 2, kStart, Level::Fatal, "a"), (std::set<int>{1}));
}

TEST(SamplerTest, MessagesWithTheSameHashBucketShareACounter) {
  // 32-bit FNV-1a gives 0xe79da56a and 0x7f21956a: both fall in bucket 1386 of 4096.
  Sampler sampler(seconds(1), 1, 100);
  EXPECT_TRUE(sampler.Check(Level::Info, "message 24", kStart));
  EXPECT_FALSE(sampler.Check(Level::Info, "message 200", kStart));
  EXPECT_TRUE(sampler.Check(Level::Info, "message 25", kStart));
}

TEST(SamplerTest, ConcurrentRecordsAreEachCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  Sampler sampler(hours(1), 25, 25);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (sampler.Check(Level::Error, "burst", kStart)) passed.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 25 first ones, then every 25th of the remaining 3975.
  EXPECT_EQ(passed.load(), 25 + (kThreads * kPerThread - 25) / 25);
}

}  // namespace
}  // namespace logger_test
