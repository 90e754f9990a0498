/*
 * Turns a JSON tags file into a flat map of texts. LoadSentryTags reads the whole file, parses it
 * and renders each kept member; RenderTagValue calls itself for nested values, so any depth ends
 * up in one string. Problems with the file become log records and an empty map, so a bad file
 * costs the tags but not the reporting.
 */
#include "logger/sentry/tags.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "logger/logger.hpp"

namespace verdane::logger {

namespace {

constexpr std::array<std::string_view, 4> kSkippedTags = {"name", "version", "firewall",
                                                          "strategy"};

// Compares exactly, letter case included: "Name" is kept where "name" is skipped.
bool Skipped(std::string_view name) {
  for (std::string_view skipped : kSkippedTags) {
    if (name == skipped) return true;
  }
  return false;
}

// Formats in exponent form first, only to learn the decimal exponent, then decides which form to
// return. 250000 gives "2.5e+05", exponent 5, and comes out as "250000"; 1500000 gives exponent 6
// and stays "1.5e+06".
std::string RenderNumber(double number) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                 std::chars_format::scientific);
  if (ec != std::errc{}) return {};
  const std::string_view scientific(buffer.data(), end - buffer.data());
  const auto e = scientific.find('e');
  // to_chars writes no terminator; atoi stops because the buffer was zero-filled and is longer
  // than the text. "inf" and "nan" contain no 'e' and count as exponent 0.
  const int exponent = e == std::string_view::npos ? 0 : std::atoi(scientific.data() + e + 1);
  if (number != 0 && (exponent < -4 || exponent > 5)) return std::string(scientific);
  // Overwrites the buffer that `scientific` points into, so that view must not be used from here
  // on.
  const auto plain =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::fixed);
  if (plain.ec != std::errc{}) return {};
  return std::string(buffer.data(), plain.ptr - buffer.data());
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(
        Error::FromCode(std::error_code(errno, std::system_category()),
                        fmt::format("open {}: {}", path,
                                    std::error_code(errno, std::system_category()).message())));
  }
  std::string content;
  std::array<char, 4096> chunk{};
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const std::error_code code(errno, std::system_category());
      ::close(fd);
      return Fail(Error::FromCode(code, fmt::format("read {}: {}", path, code.message())));
    }
    if (n == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string RenderTagValue(const json::Value& value) {
  if (value.IsString()) return value.AsString();
  if (value.IsNull()) return {};
  if (value.IsBool()) return value.AsBool() ? "true" : "false";
  if (value.IsNumber()) return RenderNumber(value.AsNumber());
  // Arrays and objects share the brackets and the space between items. A null item renders as
  // nothing but keeps its separators, so [1,null,2] becomes "[1  2]" with two spaces.
  std::string out = "[";
  bool first = true;
  if (value.IsArray()) {
    for (const json::Value& element : value.AsArray()) {
      if (!first) out += ' ';
      first = false;
      out += RenderTagValue(element);
    }
  } else {
    for (const auto& [name, member] : value.AsObject()) {
      if (!first) out += ' ';
      first = false;
      out += name;
      out += ':';
      out += RenderTagValue(member);
    }
  }
  out += ']';
  return out;
}

SentryTags LoadSentryTags(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) {
    S().Errorw("Failed to read sentry tags file", {{"path", path}, {"error", content.error()}});
    return {};
  }
  auto members = json::ReadRecordExactly(*content);
  if (!members) {
    S().Errorw("Failed to parse sentry tags JSON", {{"path", path}, {"error", members.error()}});
    return {};
  }
  SentryTags tags;
  // Valid JSON null arrives as an empty optional, not as an error.
  if (!members->has_value()) return tags;
  for (const auto& [name, value] : **members) {
    if (Skipped(name)) continue;
    tags.insert_or_assign(name, RenderTagValue(value));
  }
  return tags;
}

}  // namespace verdane::logger
