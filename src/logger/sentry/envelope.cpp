/*
 * Turns an event into its JSON body and wraps that body in an envelope ready to post. EventJson
 * gathers the event, the per-client context, the resolved frames and the images, using the helpers
 * above it for the nested objects. BuildEnvelope then puts an envelope header line and an item
 * header line in front of the finished body, whose exact size it has to state. FormatTimestamp
 * serves both steps, so the times have one format throughout.
 */
#include "logger/sentry/envelope.hpp"

#include <ctime>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace verdane::sentry {

namespace {

json::Value FramesValue(const std::vector<Frame>& frames) {
  json::Array list;
  list.reserve(frames.size());
  for (const Frame& frame : frames) {
    json::Object item;
    // A frame without a function name still gets an entry, so the stack keeps its depth; the other
    // unknown fields are left out instead of being sent as empty or zero.
    item.emplace("function", frame.function.empty() ? std::string("<unknown>") : frame.function);
    if (!frame.filename.empty()) item.emplace("filename", frame.filename);
    if (frame.lineno != 0) item.emplace("lineno", static_cast<double>(frame.lineno));
    // Written as a hex string, 4096 as "0x1000", because a double cannot hold every 64-bit address
    // exactly.
    if (frame.address != 0) item.emplace("instruction_addr", fmt::format("{:#x}", frame.address));
    item.emplace("in_app", frame.inApp);
    list.emplace_back(std::move(item));
  }
  json::Object stacktrace;
  stacktrace.emplace("frames", std::move(list));
  return stacktrace;
}

// What a symbol server needs to find the debug file of each image a frame points into.
json::Value DebugMetaValue(const std::vector<DebugImage>& images) {
  json::Array list;
  list.reserve(images.size());
  for (const DebugImage& image : images) {
    json::Object item{{"type", "elf"},
                      {"code_file", image.codeFile},
                      {"image_addr", fmt::format("{:#x}", image.address)},
                      {"image_size", static_cast<double>(image.size)}};
    // An image without a build id is still listed with its path and range, but gets no ids, since
    // they would be made from nothing.
    if (!image.buildId.empty()) {
      item.emplace("debug_id", DebugIdOf(image.buildId));
      item.emplace("code_id", CodeIdOf(image.buildId));
    }
    list.emplace_back(std::move(item));
  }
  return json::Object{{"images", std::move(list)}};
}

json::Value BreadcrumbsValue(const std::vector<Breadcrumb>& breadcrumbs) {
  json::Array values;
  values.reserve(breadcrumbs.size());
  for (const Breadcrumb& crumb : breadcrumbs) {
    json::Object item;
    item.emplace("type", "default");
    item.emplace("timestamp", FormatTimestamp(crumb.timestamp));
    item.emplace("level", crumb.level);
    item.emplace("message", crumb.message);
    // Left out when empty, so a plain message carries no empty object.
    if (!crumb.data.empty()) item.emplace("data", crumb.data);
    values.emplace_back(std::move(item));
  }
  json::Object wrapper;
  wrapper.emplace("values", std::move(values));
  return wrapper;
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, seconds is 0 and the fraction -1; the correction gives -1 and 999999, printed as
  // 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the caller's own structure, so threads that format times at once do not share a
  // buffer as they would with gmtime.
  gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// The frames come as a separate argument, already resolved by the caller; event.frames is not
// called here. A failure of the JSON writer is passed on as the result.
Result<std::string> EventJson(const Event& event, const EventContext& context,
                              const std::vector<Frame>& frames,
                              const std::vector<DebugImage>& images) {
  json::Object body;
  body.emplace("event_id", context.eventId);
  body.emplace("timestamp", FormatTimestamp(event.timestamp));
  body.emplace("platform", "native");
  body.emplace("level", event.level);
  body.emplace("message", json::Object{{"formatted", event.message}});
  body.emplace("server_name", context.serverName);
  body.emplace("release", context.release);
  body.emplace("environment", context.environment);

  json::Object tags;
  for (const auto& [name, value] : event.tags) tags.emplace(name, value);
  body.emplace("tags", std::move(tags));
  body.emplace("extra", event.extra);
  body.emplace("breadcrumbs", BreadcrumbsValue(event.breadcrumbs));

  json::Object thread{
      {"id", static_cast<double>(event.threadId)}, {"current", true}, {"crashed", false}};
  // The stack is sent in one place only: on the thread when there is no exception, otherwise on
  // the first exception.
  if (event.exceptions.empty()) {
    if (!frames.empty()) thread.emplace("stacktrace", FramesValue(frames));
  } else {
    json::Array values;
    for (std::size_t i = 0; i < event.exceptions.size(); ++i) {
      json::Object item{{"type", event.exceptions[i].type}, {"value", event.exceptions[i].value}};
      // There is one captured stack, so only the first exception gets it, along with the thread id
      // that links it to the entry under "threads". Further exceptions carry just type and value.
      if (i == 0 && !frames.empty()) {
        item.emplace("stacktrace", FramesValue(frames));
        item.emplace("thread_id", static_cast<double>(event.threadId));
      }
      values.emplace_back(std::move(item));
    }
    body.emplace("exception", json::Object{{"values", std::move(values)}});
  }
  body.emplace("threads", json::Object{{"values", json::Array{json::Value(std::move(thread))}}});
  // Images are present only when some frame address fell inside a loaded object, so the section is
  // omitted for events without a stack.
  if (!images.empty()) body.emplace("debug_meta", DebugMetaValue(images));

  body.emplace("sdk",
               json::Object{{"name", "verdane-agent-proxy"}, {"version", context.sdkVersion}});
  body.emplace(
      "contexts",
      json::Object{{"os", json::Object{{"name", context.osName}, {"version", context.osVersion}}},
                   {"runtime", json::Object{{"name", context.runtimeName},
                                            {"version", context.runtimeVersion}}}});
  return json::Write(json::Value(std::move(body)));
}

std::string BuildEnvelope(const std::string& eventJson, const std::string& eventId,
                          const std::string& dsnText,
                          std::chrono::system_clock::time_point sentAt) {
  // The two header lines are written member by member to keep the documented member order.
  std::string out;
  // The extra room is for the two header lines and only saves reallocations; the string still
  // grows if they need more.
  out.reserve(eventJson.size() + dsnText.size() + 160);
  out += "{\"event_id\":";
  // The ids and texts go through the JSON writer so that special characters in them are escaped.
  json::AppendString(out, eventId);
  out += ",\"sent_at\":";
  json::AppendString(out, FormatTimestamp(sentAt));
  out += ",\"dsn\":";
  json::AppendString(out, dsnText);
  out += "}\n";
  // The length counts the bytes of the body without the newline added after it: a body of "{}"
  // gives 2. Doubled braces are how fmt writes a literal one. The body must not change after this
  // line, or the stated length would be wrong.
  out += fmt::format("{{\"type\":\"event\",\"length\":{}}}\n", eventJson.size());
  out += eventJson;
  out += '\n';
  return out;
}

}  // namespace verdane::sentry
