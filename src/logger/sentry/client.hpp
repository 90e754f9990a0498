#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "errors/error.hpp"
#include "logger/sentry/dsn.hpp"
#include "logger/sentry/envelope.hpp"
#include "logger/sentry/event.hpp"
#include "logger/sentry/transport.hpp"

namespace verdane::sentry {

struct Options {
  std::string dsn;
  std::string environment;
  std::string serverName;
  std::string release;
  // Events without an exception carry the stack of the code that made them.
  bool attachStacktrace = true;
  // Events waiting for the sender; more are dropped rather than making the caller wait.
  std::size_t queueCapacity = 100;
  // Longest time one delivery may take before it is given up.
  std::chrono::milliseconds sendTimeout{10000};
};

// A small error-reporting client: events are queued and delivered by one background thread, so
// the reporting code never waits for the network except in an explicit Flush. Delivery failures
// stay inside the client; it never logs.
class Client {
 public:
  // Parses the DSN and starts the sender; fails when the DSN cannot be used.
  static Result<std::shared_ptr<Client>> New(Options options);
  // The same over a given transport (tests use this to count or refuse deliveries).
  static Result<std::shared_ptr<Client>> New(Options options, std::unique_ptr<Transport> transport);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Hands the event to the sender; false when it was dropped (queue full, the service asked us
  // to hold back, or the client is closed).
  bool CaptureEvent(Event event);

  // Waits until every queued event has been delivered or given up, at most `timeout`; false
  // when time ran out first.
  bool Flush(std::chrono::milliseconds timeout);

  // Stops the sender at once; whatever is still queued is lost. Later events are dropped.
  void Close();

  const Options& options() const { return options_; }
  const Dsn& dsn() const { return dsn_; }

 private:
  Client(Options options, Dsn dsn, std::unique_ptr<Transport> transport);
  void Run();
  void Deliver(Event event);
  bool HeldBack(std::chrono::steady_clock::time_point now);
  std::string NewEventId();

  const Options options_;
  const Dsn dsn_;
  const std::string url_;
  const std::string authHeader_;
  EventContext context_;
  std::unique_ptr<Transport> transport_;
  std::mt19937_64 random_;  // the sender thread's own

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Event> queue_;
  bool sending_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point heldBackUntil_{};
  std::once_flag closeOnce_;
  std::thread sender_;
};

}  // namespace verdane::sentry
