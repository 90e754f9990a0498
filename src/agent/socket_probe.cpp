#include "agent/socket_probe.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace verdane::agent {

namespace asio = boost::asio;

namespace {

// The probing itself, until cancelled.
asio::awaitable<void> ProbeSocket(std::string socketPath, metrics::Metrics* metrics,
                                  Clock::duration period) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A cancelled wait or dial must end the loop, not be taken for the agent's answer.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(executor);
  for (;;) {
    Clock::time_point next;
    const auto seen = metrics->AgentSocketSeen();
    if (seen && Clock::now() - seen->when < period) {
      next = seen->when + period;
    } else {
      // Dropped as soon as made: the agent sees a connection that ends without a line.
      auto dialled =
          co_await newAgentConnection(executor, socketPath, /*maxIdle=*/Clock::duration::zero());
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return;
      }
      const auto now = Clock::now();
      metrics->Local().agentSocket.Set(/*yes=*/dialled.has_value(), now);
      next = now + period;
    }
    timer.expires_at(next);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited == asio::error::operation_aborted) co_return;
  }
}

}  // namespace

SocketProbe::SocketProbe(std::string socketPath, metrics::Metrics& metrics, Clock::duration period)
    : socketPath_(std::move(socketPath)), metrics_(metrics), period_(period) {}

void SocketProbe::Start(const asio::any_io_executor& executor) {
  asio::co_spawn(executor, ProbeSocket(socketPath_, &metrics_, period_),
                 asio::bind_cancellation_slot(stop_.slot(), asio::detached));
}

void SocketProbe::Stop() {
  stop_.emit(asio::cancellation_type::terminal);
}

}  // namespace verdane::agent
