#pragma once

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "agent/agent_connection.hpp"
#include "metrics/metrics.hpp"

namespace verdane::agent {

// How long the agent's socket may go unseen by any call before it is probed, which is also the
// least time between two probes.
inline constexpr Clock::duration kSocketProbePeriod = std::chrono::seconds(15);

// Keeps the metrics' sighting of the agent's socket fresh while no call tells it anything, so
// that an agent gone dead shows while the proxy is idle too. Calls note what they find (a dial,
// a reply); whenever `period` has passed since the latest sighting, a probe dials the socket and
// closes the connection at once. The first probe is made at the start unless a sighting is
// fresh. Everything runs on one event loop and never blocks it: the dial is asynchronous and
// bounded by kDialTimeout.
class SocketProbe {
 public:
  SocketProbe(std::string socketPath, metrics::Metrics& metrics,
              Clock::duration period = kSocketProbePeriod);
  SocketProbe(const SocketProbe&) = delete;
  SocketProbe& operator=(const SocketProbe&) = delete;

  // Starts probing on `executor`, whose event loop must outlive it. Once only.
  void Start(const boost::asio::any_io_executor& executor);

  // Ends the probing at once, a dial in progress included, noting nothing more. Called on the
  // thread that runs the event loop given to Start; a second call does nothing.
  void Stop();

 private:
  const std::string socketPath_;
  metrics::Metrics& metrics_;
  const Clock::duration period_;
  boost::asio::cancellation_signal stop_;
};

}  // namespace verdane::agent
