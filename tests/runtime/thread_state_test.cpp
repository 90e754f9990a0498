// What each thread keeps for itself: one state per thread, the io_context's while the thread runs
// it, and per-thread objects of an owner that the owner can still visit.

#include "runtime/thread_state.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/per_thread.hpp"

namespace verdane::runtime {
namespace {

struct Counter {
  int value = 0;
};

// Each thread has its own state and its own caches in it; a thread that enters an io_context
// uses that context's state until it leaves, and its own again afterwards.
TEST(ThreadStateTest, EachThreadAndEachEnteredContextHasItsOwnState) {
  ThreadState& mine = ThreadState::Current();
  mine.Get<Counter>().value = 1;
  ThreadState* other = nullptr;
  std::thread([&other] {
    other = &ThreadState::Current();
    EXPECT_EQ(other->Get<Counter>().value, 0);
  }).join();
  EXPECT_NE(other, &mine);

  boost::asio::io_context context(1);
  {
    ThreadState::Entered entered(context);
    EXPECT_EQ(&ThreadState::Current(), &boost::asio::use_service<ThreadState>(context));
    EXPECT_EQ(ThreadState::Current().Get<Counter>().value, 0);
    ThreadState::Current().Get<Counter>().value = 2;
  }
  EXPECT_EQ(&ThreadState::Current(), &mine);
  EXPECT_EQ(mine.Get<Counter>().value, 1);
}

// Every thread works on its own object of an owner, and the owner visits all of them; two owners
// never share one, even when a thread has forgotten the older owner among many others.
TEST(PerThreadTest, OneObjectPerThreadAndOwnerAndTheOwnerSeesThemAll) {
  PerThread<std::atomic<int>> counters;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&counters] {
      for (int n = 0; n < 1000; ++n) counters.Local().fetch_add(1, std::memory_order_relaxed);
    });
  }
  for (auto& thread : threads) thread.join();
  int total = 0;
  int objects = 0;
  counters.ForEach([&](std::atomic<int>& count) {
    total += count.load();
    ++objects;
  });
  EXPECT_EQ(total, 4000);
  EXPECT_EQ(objects, 4);

  PerThread<Counter> first;
  first.Local().value = 7;
  std::vector<std::unique_ptr<PerThread<Counter>>> many;
  std::set<Counter*> seen{&first.Local()};
  for (std::size_t i = 0; i < 2 * ThreadState::kRememberedOwners; ++i) {
    many.push_back(std::make_unique<PerThread<Counter>>());
    EXPECT_TRUE(seen.insert(&many.back()->Local()).second);
  }
  EXPECT_EQ(first.Local().value, 7);
}

}  // namespace
}  // namespace verdane::runtime
