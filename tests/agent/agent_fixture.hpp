#pragma once

// Runs agent-client code the way the daemon does: coroutines spawned on strands of an
// io_context that several threads run.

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
    return NewConnectionPool(io_.get_executor(), socketPath, std::move(now));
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
          co_return co_await pool.GetConnection(ctx);
        });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace verdane::agent
