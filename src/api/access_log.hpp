#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/access_line.hpp"
#include "api/access_log_output.hpp"
#include "http/server.hpp"
#include "runtime/per_thread.hpp"

namespace verdane::api {

// The access log: one line per request the API server answers, buffered per I/O thread.
//
// No line is lost while the output takes writes. A thread whose buffer is full writes it itself,
// one write of whole lines, as it would wait for any other system call; a thread of the log's own
// writes what the buffers hold at least every 100 ms while lines come (it sleeps while none do),
// so that a quiet daemon's lines reach the output soon too. Lines are dropped only when the output
// refuses a write (a full disk, a pipe nobody reads any more) or takes nothing for kStallBound; the
// drops and failed writes are counted, and each spell of them is logged once at WARN, with a line
// when writes go through again.
//
// Order: one thread's lines come out in the order its requests finished; lines of different
// threads are not ordered by time.
class AccessLog final : public http::RequestObserver {
 public:
  // How long a write waits for room in a pipe or a stream that takes nothing before its lines are
  // dropped; a reader that takes something now and then is waited for. While drops go on, a write
  // waits only kPatienceWhileDropping, so that a stalled output holds no I/O thread for long.
  static constexpr std::chrono::milliseconds kStallBound{1000};
  static constexpr std::chrono::milliseconds kPatienceWhileDropping{10};

  // Lines go to `output`; every call is passed on to `next` (the request counter) when given.
  AccessLog(std::unique_ptr<AccessLogOutput> output, http::RequestObserver* next);
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Started(http::Request& req, const http::ClientSource& client) override;
  void Finished(const http::Request& req, const http::Response* res) override;

  // From now on no write waits past `deadline`: the stop has begun, and the log's writes keep to
  // its bound. Any thread.
  void FinishBy(std::chrono::steady_clock::time_point deadline);

  // Ends the writer thread and writes every line buffered so far, giving up on the output at
  // `deadline`, or at an earlier one given to FinishBy: lines unwritten then are dropped. Whether
  // the output took the last lines, that is whether the log ends whole rather than in a spell of
  // drops. Called once the I/O threads have stopped; the destructor calls it too, if nobody did.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  std::uint64_t DroppedLines() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t FailedWrites() const { return failedWrites_.load(std::memory_order_relaxed); }

 private:
  // One I/O thread's lines.
  struct ThreadLines {
    std::string line;      // the line being put together; its thread's only
    std::mutex writing;    // held from taking the buffer to the end of its write: keeps order
    std::mutex mutex;      // guards `filling`
    std::string filling;   // lines waiting for a write
    std::string outgoing;  // the lines being written; the holder of `writing` owns it
  };

  void Append(ThreadLines& lines);
  void WakeWriterIfIdle();
  void WriterLoop();
  // Writes `lines`' buffer (and `extra` after it, when given) under its writing lock. Whether
  // anything was written.
  bool WriteBuffered(ThreadLines& lines, std::string_view extra = {});
  bool WriteEveryThread();
  void WriteOut(std::string_view text);

  const std::unique_ptr<AccessLogOutput> output_;
  http::RequestObserver* const next_;
  runtime::PerThread<ThreadLines> threads_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> failedWrites_{0};

  std::mutex outputMutex_;  // one write at a time; guards the two below
  bool dropping_ = false;   // in a spell of drops
  std::uint64_t droppedInSpell_ = 0;
  // No write waits past this (steady clock ticks), once the stop has begun.
  std::atomic<std::chrono::steady_clock::rep> finishBy_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> stopped_{false};

  // Set by the writer when it sleeps until the next line; read by the I/O threads without a lock.
  std::atomic<bool> writerIdle_{false};
  std::mutex writerMutex_;  // guards the one below
  bool writerStopping_ = false;
  std::condition_variable wake_;
  std::thread writer_;  // last: it starts running in the constructor
};

}  // namespace verdane::api
