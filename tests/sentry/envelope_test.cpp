#include <filesystem>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "logger/sentry/envelope.hpp"

namespace verdane::sentry {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point At(std::int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

TEST(EnvelopeTest, TimestampsAreUtcWithMicroseconds) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1714564800123456, "2024-05-01T12:00:00.123456Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& [micros, text] : cases) EXPECT_EQ(FormatTimestamp(At(micros)), text);
}

// The three lines are exactly header, item header with the event's byte length, event.
TEST(EnvelopeTest, EnvelopeIsThreeLinesWithTheEventLength) {
  struct Case {
    std::string event;
    std::string dsn;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"message":{"formatted":"caf\u00e9 é"}})", "http://k@h/1",
       "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"sent_at\":"
       "\"2024-05-01T12:00:00.000000Z\",\"dsn\":\"http://k@h/1\"}\n"
       "{\"type\":\"event\",\"length\":40}\n"
       "{\"message\":{\"formatted\":\"caf\\u00e9 é\"}}\n"},
      {"{}", "https://k@h:9000/p/2",
       "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"sent_at\":"
       "\"2024-05-01T12:00:00.000000Z\",\"dsn\":\"https://k@h:9000/p/2\"}\n"
       "{\"type\":\"event\",\"length\":2}\n{}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        BuildEnvelope(c.event, "0123456789abcdef0123456789abcdef", c.dsn, At(1714564800000000)),
        c.expected);
  }
}

class EventJsonTest : public ::testing::Test {
 protected:
  json::Object Write(const Event& event, const std::vector<Frame>& frames,
                     const std::vector<DebugImage>& images = {}) {
    EventContext context;
    context.eventId = "0123456789abcdef0123456789abcdef";
    context.serverName = "web-1";
    context.release = "1.2.3";
    context.environment = "staging";
    context.sdkVersion = "1.2.3";
    context.osName = "Linux";
    context.osVersion = "6.1";
    context.runtimeName = "gcc";
    context.runtimeVersion = "12";
    auto text = EventJson(event, context, frames, images);
    EXPECT_TRUE(text);
    EXPECT_EQ(text->find('\n'), std::string::npos);  // one line inside the envelope
    auto value = json::ReadExactly(*text);
    EXPECT_TRUE(value && value->IsObject());
    return value->AsObject();
  }
};

TEST_F(EventJsonTest, CarriesIdentityContextAndTheRecord) {
  Event event;
  event.timestamp = At(1714564800000000);
  event.level = "error";
  event.message = "Failed to execute command: broken pipe";
  event.tags = {{"component", "system"}, {"server_id", "abc"}};
  event.extra = {{"attempt", 2.0}};
  event.breadcrumbs = {{At(1714564799000000), "info", "before", {}},
                       {At(1714564800000000), "error", event.message, {{"k", "v"}}}};
  event.threadId = 77;
  auto body = Write(event, {{"main", "main.cpp", 10, 0x1000, true}, {"handler", "", 0, 0}});

  EXPECT_EQ(body.at("event_id").AsString(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(body.at("timestamp").AsString(), "2024-05-01T12:00:00.000000Z");
  EXPECT_EQ(body.at("platform").AsString(), "native");
  EXPECT_EQ(body.at("level").AsString(), "error");
  EXPECT_EQ(body.at("message").AsObject().at("formatted").AsString(), event.message);
  EXPECT_FALSE(body.contains("logger"));
  EXPECT_EQ(body.at("server_name").AsString(), "web-1");
  EXPECT_EQ(body.at("release").AsString(), "1.2.3");
  EXPECT_EQ(body.at("environment").AsString(), "staging");
  EXPECT_EQ(body.at("tags"),
            json::Value(json::Object{{"component", "system"}, {"server_id", "abc"}}));
  EXPECT_EQ(body.at("extra"), json::Value(json::Object{{"attempt", 2.0}}));

  const auto& crumbs = body.at("breadcrumbs").AsObject().at("values").AsArray();
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[1].AsObject().at("message").AsString(), event.message);
  EXPECT_EQ(crumbs[1].AsObject().at("data"), json::Value(json::Object{{"k", "v"}}));
  EXPECT_FALSE(crumbs[0].AsObject().contains("data"));

  const auto& threads = body.at("threads").AsObject().at("values").AsArray();
  ASSERT_EQ(threads.size(), 1u);
  const auto& thread = threads[0].AsObject();
  EXPECT_EQ(thread.at("id").AsNumber(), 77);
  EXPECT_TRUE(thread.at("current").AsBool());
  const auto& frames = thread.at("stacktrace").AsObject().at("frames").AsArray();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], json::Value(json::Object{{"function", "main"},
                                                {"filename", "main.cpp"},
                                                {"lineno", 10},
                                                {"instruction_addr", "0x1000"},
                                                {"in_app", true}}));
  EXPECT_EQ(frames[1], json::Value(json::Object{{"function", "handler"}, {"in_app", false}}));
  EXPECT_FALSE(body.contains("debug_meta"));

  EXPECT_EQ(body.at("sdk"),
            json::Value(json::Object{{"name", "verdane-agent-proxy"}, {"version", "1.2.3"}}));
  EXPECT_EQ(body.at("contexts").AsObject().at("os").AsObject().at("name").AsString(), "Linux");
  EXPECT_TRUE(body.at("contexts").AsObject().contains("runtime"));
  EXPECT_FALSE(body.contains("exception"));
}

// With an error value the stack belongs to the exception, not to the thread.
TEST_F(EventJsonTest, ErrorValuesBecomeExceptionsWithTheStack) {
  Event event;
  event.exceptions = {{"error", "broken pipe"}};
  auto body = Write(event, {{"main", "", 0, 0}});
  const auto& exceptions = body.at("exception").AsObject().at("values").AsArray();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].AsObject().at("value").AsString(), "broken pipe");
  EXPECT_TRUE(exceptions[0].AsObject().contains("stacktrace"));
  const auto& thread = body.at("threads").AsObject().at("values").AsArray()[0].AsObject();
  EXPECT_FALSE(thread.contains("stacktrace"));
}

// Each image the frames point into is listed with its address range and, when it has a build
// id, the ids a symbol server looks its debug file up by.
TEST_F(EventJsonTest, ImagesBecomeDebugMeta) {
  Event event;
  event.exceptions = {{"error", "broken pipe"}};
  std::string buildId;
  for (int i = 0; i < 20; ++i) buildId.push_back(static_cast<char>(i));
  auto body = Write(event, {{"main", "", 0, 0x401234, true}},
                    {{"/usr/sbin/verdane-agent-proxy", 0x400000, 0x2000, buildId},
                     {"/lib/libnone.so", 0x7f0000000000, 0x1000, ""}});
  EXPECT_EQ(body.at("debug_meta"),
            json::Value(json::Object{
                {"images",
                 json::Array{json::Object{{"type", "elf"},
                                          {"code_file", "/usr/sbin/verdane-agent-proxy"},
                                          {"image_addr", "0x400000"},
                                          {"image_size", 8192},
                                          {"debug_id", "03020100-0504-0706-0809-0a0b0c0d0e0f"},
                                          {"code_id", "000102030405060708090a0b0c0d0e0f10111213"}},
                             json::Object{{"type", "elf"},
                                          {"code_file", "/lib/libnone.so"},
                                          {"image_addr", "0x7f0000000000"},
                                          {"image_size", 4096}}}}}));
}

// Debug ids take the first 16 bytes, the first three GUID fields byte-swapped; a short build id
// is padded with zeros. Code ids are the whole build id in hex.
TEST(DebugIdTest, BuildIdsAsSymbolServersKeyThem) {
  struct Case {
    std::string buildId;
    std::string debugId;
    std::string codeId;
  } cases[] = {
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\xff",
       "04030201-0605-0807-090a-0b0c0d0e0f10", "0102030405060708090a0b0c0d0e0f10ff"},
      {"\xab\xcd\xef", "00efcdab-0000-0000-0000-000000000000", "abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DebugIdOf(c.buildId), c.debugId);
    EXPECT_EQ(CodeIdOf(c.buildId), c.codeId);
  }
}

// The images holding given addresses are found among those loaded: this test's own code lies in
// the program, whose build id the linker wrote.
TEST(DebugImagesTest, FindsTheProgramHoldingAnAddress) {
  const auto here = reinterpret_cast<std::uintptr_t>(&DebugIdOf);
  auto images = ImagesContaining({here});
  ASSERT_EQ(images.size(), 1u);
  EXPECT_LE(images[0].address, here);
  EXPECT_LT(here, images[0].address + images[0].size);
  EXPECT_EQ(images[0].codeFile, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(images[0].buildId.size(), 20u);  // SHA-1, the linker's default
  EXPECT_TRUE(ImagesContaining({}).empty());
}

}  // namespace
}  // namespace verdane::sentry
