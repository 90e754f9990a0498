#include "api/access_log.hpp"

#include <ctime>
#include <utility>

#include <fmt/format.h>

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

// RFC 3339 in UTC with milliseconds, e.g. 2024-05-01T12:00:00.123Z.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 millis);
}

// Milliseconds, to the microsecond.
void AppendMillis(std::string& out, std::chrono::nanoseconds took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  (void)json::AppendNumber(out, static_cast<double>(micros) / 1000.0);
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
  fmt::format_to(std::back_inserter(out), "{}", number);
}

}  // namespace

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
  bool wake = false;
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
      wake = true;
    }
    lines.filling.append(lines.line);
  }
  if (wake) {
    {
      std::lock_guard lock(writerMutex_);
      fullWaiting_ = true;
    }
    wake_.notify_one();
  }
}

void AccessLog::WriterLoop() {
  std::unique_lock lock(writerMutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kWriteInterval, [this] { return stopping_ || fullWaiting_; });
    fullWaiting_ = false;
    lock.unlock();
    WriteAll();
    lock.lock();
  }
}

void AccessLog::WriteAll() {
  std::lock_guard writing(writeMutex_);
  std::string full;
  std::string filling;
  threads_.ForEach([&](ThreadLines& lines) {
    {
      std::lock_guard lock(lines.mutex);
      full.swap(lines.full);
      filling.swap(lines.filling);
    }
    // The full buffer's lines came first.
    Write(full);
    Write(filling);
    // Emptied buffers go back to the threads only by the next swaps: what is kept stays within
    // the two buffers a thread may hold.
    full.clear();
    filling.clear();
  });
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
