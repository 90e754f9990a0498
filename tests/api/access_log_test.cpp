#include "api/access_log.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace verdane::api {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T12:00:00.123Z, and a little more that a millisecond does not show.
constexpr auto kTime = std::chrono::system_clock::time_point(1714564800123456us);

AccessEntry Base() {
  AccessEntry e;
  e.time = kTime;
  e.clientAddress = "192.0.2.7";
  e.clientPort = 40312;
  e.method = "GET";
  e.route = metrics::Route::Health;
  e.status = 200;
  e.replyBytes = 16;
  e.duration = 1234567ns;
  return e;
}

// Each kind of line as an operator's shipper gets it: fields in a fixed order, absent ones left
// out, texts escaped by the JSON writer.
TEST(AccessLineTest, EachKindOfLine) {
  const std::vector<std::string> words = {"malware", "on-demand", "list"};
  const std::vector<std::string> odd = {"a\"b", "\n"};
  struct Case {
    const char* name;
    AccessEntry entry;
    const char* line;
  };
  AccessEntry token = Base();
  token.method = "POST";
  token.route = metrics::Route::Token;
  token.requestBytes = 47;
  token.replyBytes = 180;
  token.user = "alice";
  token.sitePath = "/home/alice";
  AccessEntry rpc = token;
  rpc.route = metrics::Route::Rpc;
  rpc.command = &words;
  rpc.agentOutcome = metrics::AgentOutcome::ConnectFailed;
  rpc.agentDuration = 999ns;
  rpc.status = 500;
  rpc.requestId = "req-1";
  AccessEntry refused = Base();
  refused.method = "POST";
  refused.route = metrics::Route::Rpc;
  refused.status = 401;
  refused.refusal = metrics::Refusal::Expired;
  AccessEntry local = Base();
  local.clientAddress = "unix";
  local.clientPort = 0;
  local.route = metrics::Route::Other;
  local.status = 0;
  local.replyBytes = 0;
  local.duration = 0ns;
  AccessEntry escaped = rpc;
  escaped.user = "\xff<u>";
  escaped.command = &odd;
  escaped.agentOutcome.reset();
  const Case cases[] = {
      {"health", Base(),
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"GET","route":"/health","status":200,"request_bytes":0,"reply_bytes":16,"duration_ms":1.234})"},
      {"token", token,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/token","status":200,"request_bytes":47,"reply_bytes":180,"duration_ms":1.234,"user":"alice","site_path":"/home/alice"})"},
      {"rpc", rpc,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/rpc","status":500,"request_bytes":47,"reply_bytes":180,"duration_ms":1.234,"user":"alice","site_path":"/home/alice","command":["malware","on-demand","list"],"agent_outcome":"connect_failed","agent_duration_ms":0,"request_id":"req-1"})"},
      {"refused", refused,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/rpc","status":401,"request_bytes":0,"reply_bytes":16,"duration_ms":1.234,"refusal":"expired"})"},
      {"local client, no reply", local,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"unix","method":"GET","route":"other","status":0,"request_bytes":0,"reply_bytes":0,"duration_ms":0})"},
      {"escaped", escaped,
       R"({"time":"2024-05-01T12:00:00.123Z","client":"192.0.2.7","client_port":40312,"method":"POST","route":"/api/v1/rpc","status":500,"request_bytes":47,"reply_bytes":180,"duration_ms":1.234,"user":"\ufffd\u003cu\u003e","site_path":"/home/alice","command":["a\"b","\n"],"request_id":"req-1"})"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    AppendAccessLine(out, c.entry);
    EXPECT_EQ(out, std::string("kept") + c.line + "\n") << c.name;
  }
}

// A caller's text in an audit line can end no line and turn no line around, whatever a reader of
// lines splits on: every character below comes out as an escape, and the line stays one line for
// a reader that splits on Unicode line ends. The wire's own JSON writer leaves these as they are.
TEST(AccessLineTest, CallerTextsCannotBreakOrReorderALine) {
  struct Case {
    const char* raw;
    const char* escaped;
    bool wireKeepsIt;  // the replies' JSON writer passes it through
  };
  const Case cases[] = {
      {"\x7f", "\\u007f", true},          {"\xc2\x80", "\\u0080", true},
      {"\xc2\x85", "\\u0085", true},      {"\xc2\x9f", "\\u009f", true},
      {"\xe2\x80\xa8", "\\u2028", false}, {"\xe2\x80\xa9", "\\u2029", false},
      {"\xe2\x80\xaa", "\\u202a", true},  {"\xe2\x80\xae", "\\u202e", true},
      {"\xe2\x81\xa6", "\\u2066", true},  {"\xe2\x81\xa9", "\\u2069", true},
      {"\x1c", "\\u001c", false},         {"\r", "\\r", false},
  };
  for (const Case& c : cases) {
    AccessEntry entry = Base();
    const std::string user = std::string("a") + c.raw + "b";
    entry.user = user;
    std::string line;
    AppendAccessLine(line, entry);
    EXPECT_NE(line.find(std::string("\"user\":\"a") + c.escaped + "b\""), std::string::npos)
        << line;
    EXPECT_EQ(line.find(c.raw), std::string::npos) << line;

    std::string wire;
    json::AppendString(wire, user);
    EXPECT_EQ(wire == "\"" + user + "\"", c.wireKeepsIt) << c.escaped;
  }
  // Beside them, what stays as it is: letters of other scripts, a zero-width space, a dash.
  AccessEntry entry = Base();
  const std::string kept = "\xc3\xa9\xe2\x80\x8b\xe2\x80\x94\xd7\x90";
  entry.user = kept;
  std::string line;
  AppendAccessLine(line, entry);
  EXPECT_NE(line.find("\"user\":\"" + kept + "\""), std::string::npos) << line;
}

// The line's time as the C library's calendar gives it, which is what the log wrote before it
// did its own arithmetic.
std::string LibraryTime(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return std::string(text) + "Z";
}

std::string LineTime(std::chrono::system_clock::time_point time) {
  AccessEntry entry = Base();
  entry.time = time;
  std::string line;
  AppendAccessLine(line, entry);
  const std::string prefix = R"({"time":")";
  const auto end = line.find('"', prefix.size());
  return line.substr(prefix.size(), end - prefix.size());
}

TEST(AccessLineTest, TimeAgreesWithTheCalendar) {
  using std::chrono::system_clock;
  const system_clock::time_point table[] = {
      system_clock::time_point{},                    // the epoch
      system_clock::time_point(-1ns),                // just before it
      system_clock::time_point(951782400000000us),   // 2000-02-29, a leap day
      system_clock::time_point(4107542399999999us),  // 2100-02-28T23:59:59.999, no leap day
      system_clock::time_point(1735689599999000us),  // the last millisecond of 2024
      system_clock::time_point(-9'000'000'000s),     // near the ends of what the clock holds
      system_clock::time_point(9'000'000'000s),
  };
  for (const auto time : table) EXPECT_EQ(LineTime(time), LibraryTime(time));
  EXPECT_EQ(LineTime(kTime), "2024-05-01T12:00:00.123Z");
  // Every few days from 1900 to 2200 at an hour, minute, second and millisecond that move.
  const auto start = system_clock::time_point(-2208988800s);
  for (std::int64_t step = 0; step < 30000; ++step) {
    const auto time = start + std::chrono::hours(24 * 3 + 1) * step +
                      std::chrono::milliseconds(step * 7919 % 60000) +
                      std::chrono::microseconds(step % 1000);
    ASSERT_EQ(LineTime(time), LibraryTime(time)) << step;
  }
}

// Durations are written from integer microseconds; the same text as the shortest double of the
// milliseconds, which is what a reader of the log had before.
TEST(AccessLineTest, MillisecondsAgreeWithTheNumberWriter) {
  struct Case {
    std::chrono::nanoseconds took;
    const char* text;
  };
  const Case table[] = {
      {0ns, "0"},         {999ns, "0"},
      {1us, "0.001"},     {10us, "0.01"},
      {100us, "0.1"},     {1ms, "1"},
      {1500us, "1.5"},    {1234567ns, "1.234"},
      {1020us, "1.02"},   {999999us, "999.999"},
      {3600s, "3600000"}, {-1234us, "-1.234"},
      {-1us, "-0.001"},   {86400001us, "86400.001"},
  };
  for (const Case& c : table) {
    std::string text;
    AppendMillis(text, c.took);
    EXPECT_EQ(text, c.text) << c.took.count();
  }
  auto same = [](std::int64_t micros) {
    std::string direct;
    AppendMillis(direct, std::chrono::microseconds(micros));
    std::string viaDouble;
    (void)json::AppendNumber(viaDouble, static_cast<double>(micros) / 1000.0);
    return direct == viaDouble;
  };
  for (std::int64_t micros = -2000; micros <= 200000; ++micros) {
    ASSERT_TRUE(same(micros)) << micros;
  }
  // Up to about eleven days, with the low digits stirred.
  for (std::int64_t micros = 200000; micros < 1'000'000'000'000; micros = micros * 21 / 20 + 7) {
    ASSERT_TRUE(same(micros)) << micros;
    ASSERT_TRUE(same(micros / 1000 * 1000)) << micros;
    ASSERT_TRUE(same(micros / 10 * 10)) << micros;
  }
}

TEST(AccessLineTest, RequestIdsThatMayBeLogged) {
  struct Case {
    std::string id;
    bool loggable;
  };
  const Case cases[] = {
      {"abc-123", true}, {std::string(128, 'x'), true},  {" ~!", true},
      {"", false},       {std::string(129, 'x'), false}, {"a\tb", false},
      {"a\x7f", false},  {"caf\xc3\xa9", false},         {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableRequestId(c.id), c.loggable) << c.id;
}

}  // namespace
}  // namespace verdane::api
