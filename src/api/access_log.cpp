#include "api/access_log.hpp"

#include <charconv>
#include <type_traits>
#include <utility>

#include "agent/call_note.hpp"
#include "agent/schema/context.hpp"
#include "api/metrics.hpp"
#include "api/token_request.hpp"
#include "auth/context.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "metrics/exposition.hpp"

namespace verdane::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWriteInterval = std::chrono::milliseconds(100);
constexpr std::size_t kMaxRequestIdBytes = 128;

// When and from where a request came, kept in its context until its line is written.
struct AccessStart {
  std::chrono::system_clock::time_point time;
  Clock::time_point started;
  const http::ClientEndpoint* client = nullptr;  // the connection's, which outlives the request
};

struct AccessStartKey {
  using Value = AccessStart;
};

// Two decimal digits of `n` (below 100) at `at`.
void PutTwo(char* at, unsigned n) {
  at[0] = static_cast<char>('0' + n / 10);
  at[1] = static_cast<char>('0' + n % 10);
}

// RFC 3339 in UTC with milliseconds, e.g. 2024-05-01T12:00:00.123Z. Plain calendar arithmetic
// rather than gmtime_r, which takes the C library's time zone lock that every I/O thread would
// share, and no format string to parse per line.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(millis);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(millis - days);
  // The clock's nanoseconds span the years 1678 to 2262: always four digits.
  static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  char text[24];  // YYYY-MM-DDTHH:MM:SS.mmmZ
  PutTwo(text, year / 100);
  PutTwo(text + 2, year % 100);
  text[4] = '-';
  PutTwo(text + 5, static_cast<unsigned>(date.month()));
  text[7] = '-';
  PutTwo(text + 8, static_cast<unsigned>(date.day()));
  text[10] = 'T';
  PutTwo(text + 11, static_cast<unsigned>(clock.hours().count()));
  text[13] = ':';
  PutTwo(text + 14, static_cast<unsigned>(clock.minutes().count()));
  text[16] = ':';
  PutTwo(text + 17, static_cast<unsigned>(clock.seconds().count()));
  text[19] = '.';
  const auto ms = static_cast<unsigned>(clock.subseconds().count());
  text[20] = static_cast<char>('0' + ms / 100);
  PutTwo(text + 21, ms % 100);
  text[23] = 'Z';
  out.append(text, sizeof text);
}

void AppendUnsigned(std::string& out, std::uint64_t number) {
  char digits[20];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

void Name(std::string& out, std::string_view name) {
  out.push_back(',');
  json::AppendString(out, name);
  out.push_back(':');
}

void TextField(std::string& out, std::string_view name, std::string_view text) {
  Name(out, name);
  json::AppendString(out, text);
}

void NumberField(std::string& out, std::string_view name, std::uint64_t number) {
  Name(out, name);
  AppendUnsigned(out, number);
}

}  // namespace

void AppendMillis(std::string& out, std::chrono::nanoseconds took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  auto magnitude = static_cast<std::uint64_t>(micros);
  if (micros < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  AppendUnsigned(out, magnitude / 1000);
  unsigned fraction = static_cast<unsigned>(magnitude % 1000);
  if (fraction == 0) return;
  char digits[4] = {'.', static_cast<char>('0' + fraction / 100),
                    static_cast<char>('0' + fraction / 10 % 10),
                    static_cast<char>('0' + fraction % 10)};
  std::size_t size = sizeof digits;
  while (digits[size - 1] == '0') --size;
  out.append(digits, size);
}

bool LoggableRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (const char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void AppendAccessLine(std::string& out, const AccessEntry& entry) {
  out.append(R"({"time":")");
  AppendTime(out, entry.time);
  out.push_back('"');
  TextField(out, "client", entry.clientAddress);
  if (entry.clientPort != 0) NumberField(out, "client_port", entry.clientPort);
  TextField(out, "method", entry.method);
  TextField(out, "route", metrics::RouteLabel(entry.route));
  NumberField(out, "status", entry.status);
  NumberField(out, "request_bytes", entry.requestBytes);
  NumberField(out, "reply_bytes", entry.replyBytes);
  Name(out, "duration_ms");
  AppendMillis(out, entry.duration);
  if (!entry.user.empty()) TextField(out, "user", entry.user);
  if (!entry.sitePath.empty()) TextField(out, "site_path", entry.sitePath);
  if (entry.command != nullptr) {
    Name(out, "command");
    out.push_back('[');
    for (std::size_t i = 0; i < entry.command->size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, (*entry.command)[i]);
    }
    out.push_back(']');
  }
  if (entry.agentOutcome) {
    TextField(out, "agent_outcome", metrics::OutcomeLabel(*entry.agentOutcome));
    Name(out, "agent_duration_ms");
    AppendMillis(out, entry.agentDuration);
  }
  if (entry.refusal) TextField(out, "refusal", metrics::RefusalLabel(*entry.refusal));
  if (!entry.requestId.empty()) TextField(out, "request_id", entry.requestId);
  out.append("}\n");
}

AccessLog::AccessLog(std::shared_ptr<logger::Sink> sink, http::RequestObserver* next)
    : sink_(std::move(sink)), next_(next), writer_([this] { WriterLoop(); }) {}

AccessLog::~AccessLog() {
  Stop();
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
}

void AccessLog::Append(ThreadLines& lines) {
  bool full = false;
  {
    std::lock_guard lock(lines.mutex);
    if (!lines.filling.empty() &&
        lines.filling.size() + lines.line.size() > runtime::kAccessLogBufferBytes) {
      if (!lines.full.empty()) {
        // The writer has not taken the last full buffer yet: the output is slow or stuck.
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::swap(lines.filling, lines.full);
      full = true;
    }
    lines.filling.append(lines.line);
  }
  // While lines keep coming the writer is on its timer and this is one load. Only the first line
  // after a quiet spell wakes it, and only one thread does.
  const bool idle = writerIdle_.load(std::memory_order_acquire) &&
                    writerIdle_.exchange(false, std::memory_order_acq_rel);
  if (full || idle) {
    {
      std::lock_guard lock(writerMutex_);
      if (full) fullWaiting_ = true;
    }
    wake_.notify_one();
  }
}

void AccessLog::WriterLoop() {
  std::unique_lock lock(writerMutex_);
  bool wrote = true;
  while (!stopping_) {
    if (!wrote) {
      // Nothing came in the last interval: sleep until a thread appends a line rather than
      // waking every interval for nothing. Flag first, then look again, so that a line appended
      // before the flag was seen is written now and one appended after it wakes this thread.
      writerIdle_.store(true, std::memory_order_seq_cst);
      lock.unlock();
      wrote = WriteAll();
      lock.lock();
      if (!wrote) {
        wake_.wait(lock, [this] {
          return stopping_ || fullWaiting_ || !writerIdle_.load(std::memory_order_acquire);
        });
      }
      writerIdle_.store(false, std::memory_order_relaxed);
    }
    wake_.wait_for(lock, kWriteInterval, [this] { return stopping_ || fullWaiting_; });
    fullWaiting_ = false;
    lock.unlock();
    wrote = WriteAll();
    lock.lock();
  }
}

bool AccessLog::WriteAll() {
  std::lock_guard writing(writeMutex_);
  bool wrote = false;
  std::string full;
  std::string filling;
  threads_.ForEach([&](ThreadLines& lines) {
    {
      std::lock_guard lock(lines.mutex);
      full.swap(lines.full);
      filling.swap(lines.filling);
    }
    wrote = wrote || !full.empty() || !filling.empty();
    // The full buffer's lines came first.
    Write(full);
    Write(filling);
    // Emptied buffers go back to the threads only by the next swaps: what is kept stays within
    // the two buffers a thread may hold.
    full.clear();
    filling.clear();
  });
  return wrote;
}

void AccessLog::Write(std::string& text) {
  if (text.empty()) return;
  if (auto written = sink_->Write(text); !written) {
    if (failedWrites_.fetch_add(1, std::memory_order_relaxed) == 0) {
      logger::S().Errorf("Failed to write the access log (further failures are only counted): {}",
                         written.error().Text());
    }
  }
}

void AccessLog::Stop() {
  {
    std::lock_guard lock(writerMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  WriteAll();
}

}  // namespace verdane::api
