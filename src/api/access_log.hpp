#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "logger/sink.hpp"
#include "metrics/metrics.hpp"
#include "runtime/per_thread.hpp"

namespace verdane::api {

// What one access-log line tells. Empty texts and absent values are left out of the line.
struct AccessEntry {
  std::chrono::system_clock::time_point time;  // when the request's header was complete
  std::string_view clientAddress;
  std::uint16_t clientPort = 0;  // 0: not an IP connection, left out
  std::string_view method;
  metrics::Route route = metrics::Route::Other;
  unsigned status = 0;  // 0: the connection closed without a reply
  std::size_t requestBytes = 0;
  std::size_t replyBytes = 0;
  std::chrono::nanoseconds duration{0};
  std::string_view user;
  std::string_view sitePath;
  const std::vector<std::string>* command = nullptr;  // only words the allow-list admitted
  std::optional<metrics::AgentOutcome> agentOutcome;
  std::chrono::nanoseconds agentDuration{0};
  std::optional<metrics::Refusal> refusal;
  std::string_view requestId;  // only one LoggableRequestId accepts
};

// Appends `entry` as one JSON object and a line feed. Field names, in this order: time, client,
// client_port, method, route, status, request_bytes, reply_bytes, duration_ms, user, site_path,
// command, agent_outcome, agent_duration_ms, refusal, request_id.
void AppendAccessLine(std::string& out, const AccessEntry& entry);

// `took` in milliseconds to the microsecond, in the shortest form: 1.234, 1.5, 2, 0.001, 0.
void AppendMillis(std::string& out, std::chrono::nanoseconds took);

// Whether a caller's X-Request-Id may go into the log: 1 to 128 printable ASCII characters.
bool LoggableRequestId(std::string_view id);

// The access log: one line per request the API server answers, buffered per I/O thread and
// written by a thread of its own, at least every 100 ms while lines come (it sleeps while none
// do), whenever a thread's buffer is full, and at Stop. Each write is one buffer of whole lines to
// an output opened for appending, so lines never interleave. The I/O threads never write: a slow or
// failing output costs them nothing but lines dropped once both of their buffers are full. A failed
// write is counted and logged once.
class AccessLog final : public http::RequestObserver {
 public:
  // Lines go to `sink`; every call is passed on to `next` (the request counter) when given.
  AccessLog(std::shared_ptr<logger::Sink> sink, http::RequestObserver* next);
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Started(http::Request& req, const http::ClientSource& client) override;
  void Finished(const http::Request& req, const http::Response* res) override;

  // Writes every line buffered so far and ends the writer thread. Called once the I/O threads
  // have stopped; the destructor calls it too.
  void Stop();

  std::uint64_t DroppedLines() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t FailedWrites() const { return failedWrites_.load(std::memory_order_relaxed); }

 private:
  // One I/O thread's lines. The writer takes them under the lock, every 100 ms at most.
  struct ThreadLines {
    std::string line;  // the line being put together; its thread's only
    std::mutex mutex;
    std::string filling;
    std::string full;  // handed over, waiting for the writer
  };

  void Append(ThreadLines& lines);
  void WriterLoop();
  bool WriteAll();  // whether there was anything to write
  void Write(std::string& text);

  const std::shared_ptr<logger::Sink> sink_;
  http::RequestObserver* const next_;
  runtime::PerThread<ThreadLines> threads_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> failedWrites_{0};
  // Set by the writer when it sleeps until the next line; read by the I/O threads without a lock.
  std::atomic<bool> writerIdle_{false};
  std::mutex writerMutex_;  // guards the three below
  std::condition_variable wake_;
  bool fullWaiting_ = false;
  bool stopping_ = false;
  std::mutex writeMutex_;  // one write at a time: the writer's and Stop's
  std::thread writer_;     // last: it starts running in the constructor
};

}  // namespace verdane::api
