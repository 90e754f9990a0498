#include "api/access_log.hpp"

#include <utility>

#include "agent/call_note.hpp"
#include "agent/schema/context.hpp"
#include "api/metrics.hpp"
#include "api/token_request.hpp"
#include "auth/context.hpp"
#include "logger/logger.hpp"
#include "runtime/thread_budget.hpp"

namespace verdane::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWriteInterval = std::chrono::milliseconds(100);

// When and from where a request came, kept in its context until its line is written.
struct AccessStart {
  std::chrono::system_clock::time_point time;
  Clock::time_point started;
  const http::ClientEndpoint* client = nullptr;  // the connection's, which outlives the request
};

struct AccessStartKey {
  using Value = AccessStart;
};

}  // namespace

AccessLog::AccessLog(std::unique_ptr<AccessLogOutput> output, http::RequestObserver* next)
    : output_(std::move(output)), next_(next), writer_([this] { WriterLoop(); }) {}

AccessLog::~AccessLog() {
  Stop(Clock::now() + kStallBound);
}

void AccessLog::Started(http::Request& req, const http::ClientSource& client) {
  if (next_ != nullptr) next_->Started(req, client);
  const auto alloc = req.header.get_allocator();
  req.ctx =
      req.ctx
          .WithValue<AccessStartKey>(
              AccessStart{std::chrono::system_clock::now(), Clock::now(), &client.Get()}, alloc)
          .WithValue<agent::CallNoteKey>(agent::CallNote{}, alloc);
}

void AccessLog::Finished(const http::Request& req, const http::Response* res) {
  if (next_ != nullptr) next_->Finished(req, res);
  const AccessStart* start = req.ctx.Value<AccessStartKey>();
  if (start == nullptr) return;  // not started under this log

  AccessEntry entry;
  entry.time = start->time;
  entry.duration = Clock::now() - start->started;
  entry.clientAddress = start->client->address;
  entry.clientPort = start->client->port;
  entry.method = req.header.method_string();
  entry.route = RouteOf(req.Path());
  const Result<std::string>* body = req.body != nullptr ? req.body->IfRead() : nullptr;
  if (body != nullptr && *body) entry.requestBytes = (*body)->size();
  if (res != nullptr) {
    entry.status = res->result_int();
    entry.replyBytes = res->body().size();
    entry.refusal = RefusalOf(entry.route, *res);
  }

  DecodedTokenTexts decoded;
  if (entry.route == metrics::Route::Token && entry.status == 200 && body != nullptr && *body) {
    // Read again rather than handed over by the handler: the request path then costs nothing
    // while the log is off.
    if (auto asked = ReadTokenRequest(**body, decoded)) {
      entry.user = asked->Username;
      entry.sitePath = asked->SitePath;
    }
  } else if (entry.route == metrics::Route::Rpc) {
    if (const auth::Claims* claims = auth::ClaimsFromContext(req.ctx)) {
      entry.user = claims->Username;
      entry.sitePath = claims->SitePath;
    }
    // Present only once the allow-list has admitted the command.
    if (const schema::RPCRequest* rpc = schema::GetRPCRequest(req.ctx)) {
      entry.command = &rpc->Command;
    }
    if (const agent::CallNote* note = req.ctx.Value<agent::CallNoteKey>(); note && note->made) {
      entry.agentOutcome = note->outcome;
      entry.agentDuration = note->took;
    }
  }
  if (auto id = req.header.find("X-Request-Id"); id != req.header.end()) {
    if (LoggableRequestId(id->value())) entry.requestId = id->value();
  }

  ThreadLines& lines = threads_.Local();
  lines.line.clear();
  AppendAccessLine(lines.line, entry);
  Append(lines);
  // A rare long line (a long site path, say) leaves no long scratch behind.
  if (lines.line.capacity() > runtime::kKeptAccessLineBytes) {
    lines.line.clear();
    lines.line.shrink_to_fit();
  }
}

void AccessLog::Append(ThreadLines& lines) {
  const std::string& line = lines.line;
  bool fits = false;
  {
    std::lock_guard lock(lines.mutex);
    // Reserved whole at once, so that growing never takes more than the budget's buffer.
    if (lines.filling.capacity() < runtime::kAccessLogBufferBytes) {
      lines.filling.reserve(runtime::kAccessLogBufferBytes);
    }
    fits = lines.filling.size() + line.size() <= runtime::kAccessLogBufferBytes;
    if (fits) lines.filling.append(line);
  }
  if (!fits) {
    // The buffer is full: this thread writes it now rather than drop a line. A line larger than
    // a whole buffer goes out right behind it, from the scratch it was made in.
    if (line.size() > runtime::kAccessLogBufferBytes) {
      WriteBuffered(lines, line);
      return;
    }
    WriteBuffered(lines);
    std::lock_guard lock(lines.mutex);
    lines.filling.append(line);
  }
  WakeWriterIfIdle();
}

void AccessLog::WakeWriterIfIdle() {
  // While lines keep coming the writer is on its timer and this is one load. Only the first line
  // after a quiet spell wakes it, and only one thread does.
  if (!writerIdle_.load(std::memory_order_acquire) ||
      !writerIdle_.exchange(false, std::memory_order_acq_rel)) {
    return;
  }
  // Taken so that the wake cannot fall between the writer's look at the flag and its sleep.
  { std::lock_guard lock(writerMutex_); }
  wake_.notify_one();
}

void AccessLog::WriterLoop() {
  std::unique_lock lock(writerMutex_);
  while (!writerStopping_) {
    wake_.wait_for(lock, kWriteInterval, [this] { return writerStopping_; });
    if (writerStopping_) break;
    lock.unlock();
    bool wrote = WriteEveryThread();
    lock.lock();
    if (wrote) continue;
    // Nothing came in the last interval: sleep until a thread appends a line rather than waking
    // every interval for nothing. Flag first, then look again, so that a line appended before
    // the flag was seen is written now and one appended after it wakes this thread.
    writerIdle_.store(true, std::memory_order_seq_cst);
    lock.unlock();
    wrote = WriteEveryThread();
    lock.lock();
    if (!wrote) {
      wake_.wait(
          lock, [this] { return writerStopping_ || !writerIdle_.load(std::memory_order_acquire); });
    }
    writerIdle_.store(false, std::memory_order_relaxed);
  }
}

bool AccessLog::WriteEveryThread() {
  bool wrote = false;
  threads_.ForEach([&](ThreadLines& lines) { wrote = WriteBuffered(lines) || wrote; });
  return wrote;
}

bool AccessLog::WriteBuffered(ThreadLines& lines, std::string_view extra) {
  std::lock_guard writing(lines.writing);
  {
    std::lock_guard lock(lines.mutex);
    std::swap(lines.filling, lines.outgoing);
  }
  const bool any = !lines.outgoing.empty() || !extra.empty();
  if (!lines.outgoing.empty()) WriteOut(lines.outgoing);
  if (!extra.empty()) WriteOut(extra);
  // Emptied, it goes back to the thread by the next swap: a thread never holds more than its two
  // buffers.
  lines.outgoing.clear();
  return any;
}

void AccessLog::WriteOut(std::string_view text) {
  std::uint64_t startedSpell = 0;
  std::uint64_t endedSpell = 0;
  std::optional<Error> failure;
  {
    std::lock_guard lock(outputMutex_);
    // In a spell of drops a write hardly waits: the output has shown it may not take lines.
    const auto patience = dropping_ ? kPatienceWhileDropping : kStallBound;
    const auto giveUpAt =
        Clock::time_point(Clock::duration(finishBy_.load(std::memory_order_relaxed)));
    AccessLogOutput::Written written = output_->Write(text, patience, giveUpAt);
    if (written.droppedLines > 0) {
      dropped_.fetch_add(written.droppedLines, std::memory_order_relaxed);
      failedWrites_.fetch_add(1, std::memory_order_relaxed);
      droppedInSpell_ += written.droppedLines;
      if (!dropping_) {
        dropping_ = true;
        startedSpell = written.droppedLines;
        failure = std::move(written.failure);
      }
    } else if (dropping_) {
      dropping_ = false;
      endedSpell = droppedInSpell_;
      droppedInSpell_ = 0;
    }
  }
  // Logged outside the lock: the daemon's log may be on the same stream.
  if (startedSpell > 0) {
    logger::S().Warnf(
        "Access log lines dropped: {} (further drops are only counted until a write goes "
        "through): {}",
        startedSpell, failure ? failure->Text() : "unknown cause");
  }
  if (endedSpell > 0) {
    logger::S().Infof("Access log writes go through again; {} lines were dropped", endedSpell);
  }
}

void AccessLog::FinishBy(Clock::time_point deadline) {
  const Clock::rep ticks = deadline.time_since_epoch().count();
  Clock::rep current = finishBy_.load(std::memory_order_relaxed);
  while (ticks < current && !finishBy_.compare_exchange_weak(current, ticks)) {
  }
}

bool AccessLog::Stop(Clock::time_point deadline) {
  if (stopped_.exchange(true)) return true;
  FinishBy(deadline);
  {
    std::lock_guard lock(writerMutex_);
    writerStopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  WriteEveryThread();
  std::lock_guard lock(outputMutex_);
  return !dropping_;
}

}  // namespace verdane::api
