/*
 * Builds the text of a console line. FormatLine appends the columns in the order they are printed,
 * taking the time, level and caller from helpers that return strings and letting AppendFields
 * write into the line directly, with the resolved stack last. Field values are written by their
 * variant type; keys, strings and error texts share one escaping table.
 */
#include "logger/line_format.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <type_traits>

#include <fmt/format.h>

#include "logger/escape.hpp"
#include "logger/stack.hpp"

namespace verdane::logger {
namespace {

// A field's key or text as a JSON string: the line is read by people and by log collectors, and
// other bytes than these go out as they are.
constexpr EscapeRules kFieldText = EscapeRules("\\u00")
                                       .Letter('"', '"')
                                       .Letter('\\', '\\')
                                       .Letter('\n', 'n')
                                       .Letter('\r', 'r')
                                       .Letter('\t', 't')
                                       .Controls();

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text, kFieldText);
  out.push_back('"');
}

// Shortest text that reads back as the same number, never in exponent form; the values JSON
// has no number for go in as quoted words.
void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // A double in fixed form needs fewer than 330 characters even for tiny negative values with 17
  // significant digits, so the conversion cannot run out of room and its error code need not be
  // checked.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
}

void AppendValue(std::string& out, const Field::FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Error>) {
          AppendJsonString(out, v.Text());
        } else {
          // Only nanoseconds remain for this branch, and 1500 ms come out as 1.5. A type added to
          // FieldValue needs a branch of its own above, or it lands here.
          AppendFloat(out, std::chrono::duration<double>(v).count());
        }
      },
      value);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  // Rounds down, not toward zero, so the milliseconds stay within 0 to 999 before the epoch too:
  // -0.25 s becomes second -1 and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off before dividing, so that hours and minutes are both positive: -12600
    // seconds are 210 minutes and print as -0330.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string FormatCaller(std::string_view file, std::uint_least32_t line) {
  std::string_view trimmed = file;
  // A slash at position 0 is left alone, since last - 1 would wrap around; "/main.cpp" keeps its
  // whole name.
  if (const auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const auto before = file.rfind('/', last - 1); before != std::string_view::npos) {
      // Cuts after the second slash from the end: "src/logger/level.cpp" becomes
      // "logger/level.cpp", while a name with a single slash stays whole.
      trimmed = file.substr(before + 1);
    }
  }
  return fmt::format("{}:{}", trimmed, line);
}

// Fields keep their given order and repeated keys are written again; an empty list gives {}.
void AppendFields(std::string& out, const std::vector<Field>& fields) {
  out.push_back('{');
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ", ";
    first = false;
    AppendJsonString(out, field.Key);
    out += ": ";
    AppendValue(out, field.Value);
  }
  out.push_back('}');
}

std::string FormatLine(const Entry& entry, const LineOptions& options) {
  std::string line = FormatTime(entry.time);
  line.push_back('\t');
  line += LevelName(entry.level);
  // Line number 0 counts as no known caller, and the column is then left out together with its
  // tab.
  if (options.caller && entry.caller.line() != 0) {
    line.push_back('\t');
    line += FormatCaller(entry.caller.file_name(), entry.caller.line());
  }
  line.push_back('\t');
  line += entry.message;
  if (!entry.fields.empty()) {
    line.push_back('\t');
    AppendFields(line, entry.fields);
  }
  if (options.stack && !entry.stack.frames.empty()) {
    const std::string stack = FormatStack(ResolveStack(entry.stack));
    // Frames can resolve to no text; the line feed is added only with a stack, so no blank line
    // follows the record.
    if (!stack.empty()) {
      line.push_back('\n');
      line += stack;
    }
  }
  line.push_back('\n');
  return line;
}

}  // namespace verdane::logger
