/*
 * Checks the text of a log line, first piece by piece (level name, time, caller, fields) and then
 * as a whole line, with and without a stack. Expected values are spelled out as literals, so the
 * tests fix the time zone whenever a time is printed. The stack test depends on where its
 * functions live and on their frames staying visible, because it compares the captured frames with
 * its own function names and file name.
 */
#include "logger/line_format.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "logger/stack.hpp"
#include "support.hpp"

// Outside the logger's namespace on purpose: stack traces leave out the logger's own frames.
namespace logger_test {
namespace {

using namespace std::chrono;
using verdane::Error;
using verdane::logger::Entry;
using verdane::logger::Field;
using verdane::logger::Level;
using verdane::logger::LineOptions;

// 2024-03-05T07:08:09.045123Z
const system_clock::time_point kInstant = sys_days{2024y / 3 / 5} + 7h + 8min + 9s + 45123us;

TEST(LevelNameTest, PrintsTheScaleAndMarksValuesOutsideIt) {
  const struct {
    Level level;
    const char* name;
  } cases[] = {
      {Level::Debug, "DEBUG"},
      {Level::Info, "INFO"},
      {Level::Warn, "WARN"},
      {Level::Error, "ERROR"},
      {Level::Fatal, "FATAL"},
      {static_cast<Level>(9), "LEVEL(9)"},
      {static_cast<Level>(-2), "LEVEL(-2)"},
  };
  // Values without a name are printed as their number, so a bad level still shows up in the log.
  for (const auto& c : cases) EXPECT_EQ(verdane::logger::LevelName(c.level), c.name);
}

TEST(FormatTimeTest, LocalTimeWithMillisecondsAndOffset) {
  // In these zone strings the sign is the reverse of the printed offset: "IST-5:30" is east of
  // UTC, so 07:08 becomes 12:38 and prints as +0530. "HST10" is ten hours behind, which takes
  // 03:00 on 1 January back to 17:00 on 31 December.
  const struct {
    const char* zone;
    system_clock::time_point time;
    const char* want;
  } cases[] = {
      {"UTC0", kInstant, "2024-03-05T07:08:09.045Z"},
      {"CET-1", kInstant, "2024-03-05T08:08:09.045+0100"},
      {"IST-5:30", kInstant, "2024-03-05T12:38:09.045+0530"},
      {"EST5", kInstant, "2024-03-05T02:08:09.045-0500"},
      // The day before, in a zone far west.
      {"HST10", sys_days{2024y / 1 / 1} + 3h, "2023-12-31T17:00:00.000-1000"},
      // Milliseconds are cut, never rounded up into the next second.
      {"UTC0", sys_days{2024y / 12 / 31} + 23h + 59min + 59s + 999999us,
       "2024-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row is formatted in its own zone.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(verdane::logger::FormatTime(c.time), c.want) << c.zone;
  }
}

TEST(FormatCallerTest, KeepsTheLastDirectoryAndTheFile) {
  // The text is cut after the second slash from the end. A path with fewer than two slashes is
  // kept whole, which is why "/rpc_handler.cpp" keeps its leading slash.
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/src/api/rpc_handler.cpp", "api/rpc_handler.cpp:7"},
      {"api/rpc_handler.cpp", "api/rpc_handler.cpp:7"},
      {"rpc_handler.cpp", "rpc_handler.cpp:7"},
      {"/rpc_handler.cpp", "/rpc_handler.cpp:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdane::logger::FormatCaller(c.file, 7), c.want);
}

TEST(AppendFieldsTest, WritesAJsonObjectWithSpacedSeparators) {
  const Error boom = Error::New("open /x: permission \"denied\"");
  // Control characters are escaped but DEL goes out as it is. JSON has no number for NaN or
  // infinity, so these become strings. Durations are printed in seconds without an exponent:
  // 1500000000 ns gives 1.5 and 1 ns gives 0.000000001. Large doubles are written out in full
  // digits too.
  const struct {
    std::vector<Field> fields;
    const char* want;
  } cases[] = {
      {{{"path", std::string("/etc/tags")}, {"error", std::string("boom")}},
       R"({"path": "/etc/tags", "error": "boom"})"},
      {{{"text", std::string("q\" b\\ nl\n tab\t cr\r ctl\x01 del\x7f")}},
       R"({"text": "q\" b\\ nl\n tab\t cr\r ctl\u0001 del)"
       "\x7f"
       R"("})"},
      {{{"k\"ey", std::int64_t{-5}}}, R"({"k\"ey": -5})"},
      {{{"ratio", 0.25}, {"big", 1e21}}, R"({"ratio": 0.25, "big": 1000000000000000000000})"},
      {{{"nan", std::numeric_limits<double>::quiet_NaN()},
        {"inf", -std::numeric_limits<double>::infinity()}},
       R"({"nan": "NaN", "inf": "-Inf"})"},
      {{{"ok", true}, {"error", boom}},
       R"({"ok": true, "error": "open /x: permission \"denied\""})"},
      {{{"took", nanoseconds(1500000000)}, {"tiny", nanoseconds(1)}},
       R"({"took": 1.5, "tiny": 0.000000001})"},
  };
  for (const auto& c : cases) {
    // Must be empty for each case because AppendFields adds to what is already there.
    std::string out;
    verdane::logger::AppendFields(out, c.fields);
    EXPECT_EQ(out, c.want);
  }
}

Entry MakeEntry(Level level, std::string message, std::vector<Field> fields = {}) {
  Entry entry;
  entry.level = level;
  entry.time = kInstant;
  entry.message = std::move(message);
  // Evaluated in this body, so every entry names this line as its caller and not the line that
  // called MakeEntry.
  entry.caller = std::source_location::current();
  entry.fields = std::move(fields);
  return entry;
}

TEST(FormatLineTest, JoinsTheElementsWithTabs) {
  ScopedTimeZone zone("UTC0");
  const Entry plain = MakeEntry(Level::Info, "starting \"x\"");
  const Entry withFields = MakeEntry(Level::Error, "Failed to read sentry tags file",
                                     {{"path", std::string("/t")}, {"error", std::string("e")}});
  const Entry twoLines = MakeEntry(Level::Warn, "first\nsecond");
  // The line number is taken from the entry, so moving code in this file does not break the
  // expected text.
  const std::string caller = "logger/line_format_test.cpp:" + std::to_string(plain.caller.line());

  const struct {
    // Refers to the entries above without copying them; they outlive the table.
    const Entry& entry;
    LineOptions options;
    std::string want;
  } cases[] = {
      {plain, {}, "2024-03-05T07:08:09.045Z\tINFO\tstarting \"x\"\n"},
      {plain, {.caller = true}, "2024-03-05T07:08:09.045Z\tINFO\t" + caller + "\tstarting \"x\"\n"},
      {withFields,
       {},
       "2024-03-05T07:08:09.045Z\tERROR\tFailed to read sentry tags file\t"
       "{\"path\": \"/t\", \"error\": \"e\"}\n"},
      // The message goes out unescaped, line feed included.
      {twoLines, {}, "2024-03-05T07:08:09.045Z\tWARN\tfirst\nsecond\n"},
      // A stack is printed only when the record carries one.
      {twoLines, {.stack = true}, "2024-03-05T07:08:09.045Z\tWARN\tfirst\nsecond\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdane::logger::FormatLine(c.entry, c.options), c.want);
}

// Kept out of line so that its frame shows in the stack whatever the optimisation level.
[[gnu::noinline]] std::string LineWithStack(bool printStack) {
  Entry entry = MakeEntry(Level::Warn, "careful");
  // Captured in both uses, so the print option alone decides whether the stack shows up.
  entry.stack = verdane::logger::CaptureStack(0);
  return verdane::logger::FormatLine(entry, {.caller = false, .stack = printStack});
}

TEST(FormatLineTest, StackFollowsTheMessageFromTheLoggingCallOutwards) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(LineWithStack(false), "2024-03-05T07:08:09.045Z\tWARN\tcareful\n");

  const auto lines = SplitLines(LineWithStack(true));
  // The log line itself and two frames of two lines each: 1 + 2 * 2 = 5. Deeper frames depend on
  // the test runner and are not compared.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "2024-03-05T07:08:09.045Z\tWARN\tcareful");
  // Function on one line, tab and source position on the next; the innermost frame is the
  // code that took the stack, not the logger's own.
  EXPECT_NE(lines[1].find("LineWithStack"), std::string::npos) << lines[1];
  // Searching backwards from position 0 can only match at the start, so this asks whether the line
  // begins with a tab.
  EXPECT_EQ(lines[2].rfind("\t", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("line_format_test.cpp:"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("StackFollowsTheMessage"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4].rfind("\t", 0), 0u) << lines[4];
}

}  // namespace
}  // namespace logger_test
