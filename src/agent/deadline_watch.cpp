#include "agent/deadline_watch.hpp"

#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace verdane::agent {

namespace asio = boost::asio;

namespace {

// Sweeps with nothing to watch before the tick stops: a steady stream of requests keeps it
// going instead of re-arming the timer for every exchange.
constexpr int kEmptyTicksBeforeStop = 4;

}  // namespace

asio::execution_context::id DeadlineWatch::id;

DeadlineWatch::DeadlineWatch(asio::execution_context& context)
    : asio::execution_context::service(context) {}

DeadlineWatch::~DeadlineWatch() = default;

DeadlineWatch& DeadlineWatch::Of(const asio::any_io_executor& executor) {
  return asio::use_service<DeadlineWatch>(asio::query(executor, asio::execution::context));
}

void DeadlineWatch::Watch(Entry& entry, const asio::any_io_executor& executor) {
  entry.expired.store(false, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  entry.prev = nullptr;
  entry.next = head_;
  if (head_ != nullptr) head_->prev = &entry;
  head_ = &entry;
  emptyTicks_ = 0;
  if (ticking_ || stopped_) return;
  if (!timer_) timer_.emplace(executor);
  ticking_ = true;
  Arm();
}

void DeadlineWatch::Unwatch(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.prev != nullptr) {
    entry.prev->next = entry.next;
  } else if (head_ == &entry) {
    head_ = entry.next;
  }
  if (entry.next != nullptr) entry.next->prev = entry.prev;
  entry.prev = entry.next = nullptr;
}

void DeadlineWatch::shutdown() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  ticking_ = false;
  // The timer's own service has already dropped the pending wait; the timer goes before that
  // service is destroyed.
  timer_.reset();
}

// Called with the mutex held.
void DeadlineWatch::Arm() {
  timer_->expires_after(kTick);
  timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) Sweep();
  });
}

void DeadlineWatch::Sweep() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (head_ == nullptr && ++emptyTicks_ >= kEmptyTicksBeforeStop) {
    ticking_ = false;
    return;
  }
  const Clock::time_point now = Clock::now();
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) {
    if (now < entry->deadline || entry->expired.load(std::memory_order_relaxed)) continue;
    entry->expired.store(true, std::memory_order_release);
    // Ends the pending operation through the reactor like any peer hang-up would; the socket
    // is useless afterwards and the exchange closes it.
    ::shutdown(entry->fd, SHUT_RDWR);
  }
  Arm();
}

}  // namespace verdane::agent
