/*
 * Builds one access-log line as a JSON object, appending piece after piece to a string the caller
 * owns. AppendAccessLine writes the opening brace and the time itself; the fields after them go
 * through Name, which puts a comma in front, so the time has to stay first. Texts pass through the
 * JSON escaper, while numbers and times consist of digits and plain punctuation and are appended
 * as they are. LoggableRequestId is not applied here: the caller checks a request id before it
 * fills in the entry.
 */
#include "api/access_line.hpp"

#include <charconv>
#include <type_traits>

#include "json/writer.hpp"
#include "metrics/exposition.hpp"

namespace verdane::api {

namespace {

constexpr std::size_t kMaxRequestIdBytes = 128;

// Two decimal digits of `n` (below 100) at `at`.
void PutTwo(char* at, unsigned n) {
  at[0] = static_cast<char>('0' + n / 10);
  at[1] = static_cast<char>('0' + n % 10);
}

// RFC 3339 in UTC with milliseconds, e.g. 2024-05-01T12:00:00.123Z. Plain calendar arithmetic
// rather than gmtime_r, which takes the C library's time zone lock that every I/O thread would
// share, and no format string to parse per line.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  // Floor rather than a cast keeps the time of day from going negative before 1970: one
  // millisecond before the epoch becomes 1969-12-31 at 23:59:59.999.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(millis);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(millis - days);
  // The clock's nanoseconds span the years 1678 to 2262: always four digits.
  static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  char text[24];  // YYYY-MM-DDTHH:MM:SS.mmmZ
  // PutTwo takes only values below 100, so the year goes in as two halves: 2024 gives 20 and 24.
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
  // The clock is built from milliseconds, so this is 0 to 999 and is padded to three digits: 7
  // becomes 007.
  const auto ms = static_cast<unsigned>(clock.subseconds().count());
  text[20] = static_cast<char>('0' + ms / 100);
  PutTwo(text + 21, ms % 100);
  text[23] = 'Z';
  out.append(text, sizeof text);
}

void AppendUnsigned(std::string& out, std::uint64_t number) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[20];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

void Name(std::string& out, std::string_view name) {
  out.push_back(',');
  json::AppendLineSafeString(out, name);
  out.push_back(':');
}

void TextField(std::string& out, std::string_view name, std::string_view text) {
  Name(out, name);
  json::AppendLineSafeString(out, text);
}

void NumberField(std::string& out, std::string_view name, std::uint64_t number) {
  Name(out, name);
  AppendUnsigned(out, number);
}

}  // namespace

void AppendMillis(std::string& out, std::chrono::nanoseconds took) {
  // The cast drops what is below a microsecond, towards zero: 1999 ns counts as 1 µs, and -500 ns
  // becomes 0 without a minus sign.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  auto magnitude = static_cast<std::uint64_t>(micros);
  if (micros < 0) {
    out.push_back('-');
    // Negated as unsigned, which is defined even for the most negative count, where negating the
    // signed value would overflow.
    magnitude = 0 - magnitude;
  }
  AppendUnsigned(out, magnitude / 1000);
  unsigned fraction = static_cast<unsigned>(magnitude % 1000);
  if (fraction == 0) return;
  char digits[4] = {'.', static_cast<char>('0' + fraction / 100),
                    static_cast<char>('0' + fraction / 10 % 10),
                    static_cast<char>('0' + fraction % 10)};
  // A fraction of 500 starts as ".500" and is cut to ".5". The fraction is not zero here, so the
  // loop meets another digit before it could reach the point.
  std::size_t size = sizeof digits;
  while (digits[size - 1] == '0') --size;
  out.append(digits, size);
}

bool LoggableRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (const char c : id) {
    // Where char is signed, bytes above 0x7f are negative and fail the first test; where it is
    // unsigned, they fail the second.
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
  // A null command leaves the field out, whereas an empty one is written as [].
  if (entry.command != nullptr) {
    Name(out, "command");
    out.push_back('[');
    for (std::size_t i = 0; i < entry.command->size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendLineSafeString(out, (*entry.command)[i]);
    }
    out.push_back(']');
  }
  // The outcome decides for both fields: without one the duration is left out, and with one even a
  // duration of 0 is written.
  if (entry.agentOutcome) {
    TextField(out, "agent_outcome", metrics::OutcomeLabel(*entry.agentOutcome));
    Name(out, "agent_duration_ms");
    AppendMillis(out, entry.agentDuration);
  }
  if (entry.refusal) TextField(out, "refusal", metrics::RefusalLabel(*entry.refusal));
  if (!entry.requestId.empty()) TextField(out, "request_id", entry.requestId);
  out.append("}\n");
}

}  // namespace verdane::api
