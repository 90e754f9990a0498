#pragma once

// Runs agent-client code on strands of one io_context that several threads run, or on several
// io_contexts each run by a thread of its own, as the daemon's I/O threads are.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/agent_client.hpp"
#include "agent/connection_pool.hpp"
#include "exchange_steps.hpp"
#include "http/context.hpp"
#include "json/value.hpp"

namespace verdane::agent {

using Reply = Result<std::optional<json::Object>>;

// A monotonic clock that moves only when the test says so.
class ManualClock {
 public:
  NowFn Fn() {
    return [this] { return Clock::time_point(Clock::duration(ticks_.load())); };
  }
  void Advance(Clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1)).count()};
};

// Makes `call` under a deadline short enough for a test to wait out, for a call that must time
// out at the agent, over a connection already in the pool. A loaded machine may start the call
// only after such a deadline has passed: it then fails before taking the connection, which it
// leaves as it was, and the try says nothing about the exchange; it is made again with twice the
// time. Any other outcome is the call's.
inline Reply CallTimingOut(const std::function<Reply(http::Context)>& call) {
  for (Clock::duration limit = std::chrono::milliseconds(200);; limit *= 2) {
    Reply reply = call(http::Context().WithDeadline(Clock::now() + limit));
    if (reply || !Is(reply.error(), http::ErrDeadlineExceeded) ||
        limit > std::chrono::seconds(20)) {
      return reply;
    }
  }
}

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~AgentFixture() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts `body` as a coroutine on a strand of its own.
  template <class T>
  std::future<T> Start(std::function<boost::asio::awaitable<T>()> body) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body),
                                 boost::asio::use_future);
  }

  template <class T>
  T Run(std::function<boost::asio::awaitable<T>()> body) {
    return Start<T>(std::move(body)).get();
  }

  std::shared_ptr<ConnectionPool> Pool(const std::string& socketPath, NowFn now = &Clock::now) {
    return NewConnectionPool(socketPath, std::move(now));
  }

  std::future<Reply> StartCall(AgentClient& client, http::Context ctx,
                               std::vector<std::string> command,
                               std::optional<json::Object> params = std::nullopt) {
    return Start<Reply>([&client, ctx, command, params]() -> boost::asio::awaitable<Reply> {
      co_return co_await client.ExecuteCommand(ctx, command, params);
    });
  }

  Reply Call(AgentClient& client, std::vector<std::string> command = {"version"},
             std::optional<json::Object> params = std::nullopt, http::Context ctx = {}) {
    return StartCall(client, std::move(ctx), std::move(command), std::move(params)).get();
  }

  Result<std::unique_ptr<AgentConnection>> Take(ConnectionPool& pool, http::Context ctx = {}) {
    return Run<Result<std::unique_ptr<AgentConnection>>>(
        [&pool, ctx]() -> boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> {
          co_return co_await GetConnection(pool, ctx);
        });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Several io_contexts, each run by its own thread; a call names the one it runs on.
class IoThreadsFixture : public ::testing::Test {
 protected:
  static constexpr int kThreads = 3;

  IoThreadsFixture() {
    for (auto& io : io_) {
      work_.push_back(boost::asio::make_work_guard(io));
      threads_.emplace_back([&io] { io.run(); });
    }
  }

  ~IoThreadsFixture() override {
    work_.clear();
    for (auto& io : io_) io.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::future<Reply> StartCall(int thread, AgentClient& client, http::Context ctx = {},
                               std::vector<std::string> command = {"version"}) {
    return boost::asio::co_spawn(
        io_[thread],
        [&client, ctx, command]() -> boost::asio::awaitable<Reply> {
          co_return co_await client.ExecuteCommand(ctx, command, std::nullopt);
        },
        boost::asio::use_future);
  }

  Reply Call(int thread, AgentClient& client, http::Context ctx = {}) {
    return StartCall(thread, client, std::move(ctx)).get();
  }

 private:
  std::array<boost::asio::io_context, kThreads> io_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace verdane::agent
