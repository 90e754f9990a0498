#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace verdane::agent {

// Enforces the absolute deadlines of agent exchanges with one coarse periodic sweep per
// io_context instead of one timer per socket operation, which would cost a timer system call
// and a race of two operations on every exchange.
//
// An operation in flight is watched as an Entry; a sweep that finds its deadline passed marks it
// expired and shuts the socket down, which ends the pending read or write at once. The sweep runs
// every kTick while anything is watched and stops soon after the last entry leaves, so an idle
// daemon is never woken by it. A deadline is therefore met at most one tick late.
class DeadlineWatch : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTick = std::chrono::milliseconds(25);

  // One watched socket operation. Owned by the caller, linked here between Watch and Unwatch.
  struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    Clock::time_point deadline;
    int fd = -1;
    // Set by the sweep once it has shut the socket down for the passed deadline.
    std::atomic<bool> expired{false};
  };

  static boost::asio::execution_context::id id;

  explicit DeadlineWatch(boost::asio::execution_context& context);
  ~DeadlineWatch() override;

  // The watch of the io_context that `executor` belongs to, made on first use.
  static DeadlineWatch& Of(const boost::asio::any_io_executor& executor);

  // Starts watching `entry` (its deadline and fd set); the sweep runs on `executor`. Once
  // Unwatch has returned the sweep no longer touches the entry or its socket.
  void Watch(Entry& entry, const boost::asio::any_io_executor& executor);
  void Unwatch(Entry& entry);

 private:
  void shutdown() override;
  void Arm();
  void Sweep();

  std::mutex mutex_;
  Entry* head_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  bool ticking_ = false;
  bool stopped_ = false;
  int emptyTicks_ = 0;
};

}  // namespace verdane::agent
