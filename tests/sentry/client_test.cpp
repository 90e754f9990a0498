/*
 * Drives the Sentry client against a local capture server and checks both what arrives there and
 * what the caller is told. Each delivery test builds options from the server's DSN, queues events
 * with CaptureEvent, uses Flush to wait for delivery and then reads the recorded requests. The
 * server is declared before the client, so it outlives the client's deliveries. Further tests
 * cover a bad DSN, rate limiting, refused connections, a service that never answers and a closed
 * client.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/reader.hpp"
#include "logger/sentry/client.hpp"
#include "sentry/capture_server.hpp"

namespace verdane::sentry {
namespace {

using namespace std::chrono_literals;
using verdane::sentrytest::CaptureServer;

// The values set here are asserted literally in the envelope test, so the two have to change
// together.
Options OptionsFor(const CaptureServer& server) {
  Options options;
  options.dsn = server.Dsn("pubkey", "42");
  options.environment = "staging";
  options.serverName = "web-1";
  options.release = "1.2.3";
  return options;
}

Event SomeEvent(std::string message = "Failed to execute command: broken pipe") {
  Event event;
  event.timestamp = std::chrono::system_clock::now();
  event.message = std::move(message);
  event.tags = {{"component", "system"}};
  return event;
}

// Splits at line feeds and leaves them out of the lines. For "a\nb\n" the scan ends with `start`
// at 4, the body size; for "a\nb" it ends at 2 of 3, which fails the check.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(body.substr(start, end - start));
  }
  EXPECT_EQ(start, body.size()) << "envelope must end with a line feed";
  return lines;
}

TEST(ClientTest, PostsEnvelopeToTheProjectWithAuthHeader) {
  CaptureServer server;
  auto client = Client::New(OptionsFor(server));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->CaptureEvent(SomeEvent()));
  // CaptureEvent returning true only means the event was taken. The flush has to succeed before
  // the recorded requests can be counted without a race.
  ASSERT_TRUE((*client)->Flush(10s));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(request.headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=verdane-agent-proxy/1.2.3, sentry_key=pubkey");
  // The body must be uncompressed, or it could not be split into lines and parsed below.
  EXPECT_FALSE(request.headers.contains("content-encoding"));

  auto lines = Lines(request.body);
  // An envelope with one event is three lines: the envelope header, the item header and the event
  // itself.
  ASSERT_EQ(lines.size(), 3u);
  auto header = json::ReadExactly(lines[0]);
  auto item = json::ReadExactly(lines[1]);
  auto event = json::ReadExactly(lines[2]);
  ASSERT_TRUE(header && item && event);
  EXPECT_EQ(item->AsObject().at("type").AsString(), "event");
  // The announced length counts the bytes of the event without the line feed that ends it.
  EXPECT_EQ(item->AsObject().at("length").AsNumber(), static_cast<double>(lines[2].size()));
  const auto& id = header->AsObject().at("event_id").AsString();
  EXPECT_EQ(id, event->AsObject().at("event_id").AsString());
  EXPECT_EQ(id.size(), 32u);
  // Together with the size check this requires 32 lower-case hex digits without dashes.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(header->AsObject().at("dsn").AsString(), server.Dsn("pubkey", "42"));
  EXPECT_EQ(event->AsObject().at("message").AsObject().at("formatted").AsString(),
            "Failed to execute command: broken pipe");
  EXPECT_EQ(event->AsObject().at("server_name").AsString(), "web-1");
  EXPECT_EQ(event->AsObject().at("environment").AsString(), "staging");
  EXPECT_EQ(event->AsObject().at("release").AsString(), "1.2.3");
  EXPECT_GT(event->AsObject()
                .at("threads")
                .AsObject()
                .at("values")
                .AsArray()[0]
                .AsObject()
                .at("id")
                .AsNumber(),
            0);
}

TEST(ClientTest, EveryEventGetsItsOwnId) {
  CaptureServer server;
  auto client = Client::New(OptionsFor(server));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->CaptureEvent(SomeEvent("a")));
  ASSERT_TRUE((*client)->CaptureEvent(SomeEvent("b")));
  ASSERT_TRUE((*client)->Flush(10s));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(Lines(requests[0].body)[0], Lines(requests[1].body)[0]);
}

TEST(ClientTest, UnusableDsnFailsInitialisation) {
  Options options;
  options.dsn = "not a dsn";
  auto client = Client::New(options);
  // This has to stop the test on success, since error() may only be read when there is no client.
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Text().starts_with("invalid DSN"));
}

// `heldBack` tells whether the second event must be refused after the first one got `reply`.
struct HoldBackCase {
  const char* name;
  CaptureServer::Reply reply;
  bool heldBack;
};

// After the service asks to hold back, later events are dropped at once instead of being sent.
TEST(ClientTest, HonoursTheServiceAskingToHoldBack) {
  // Only status 429 or a limit naming the error category holds events back. A limit for
  // transactions does not concern events, and Retry-After on a 500 is ignored.
  const HoldBackCase cases[] = {
      {"429 Retry-After", {429, {"Retry-After: 60"}, true}, true},
      {"429 without header", {429, {}, true}, true},
      {"rate limit for errors", {200, {"X-Sentry-Rate-Limits: 60:error:key"}, true}, true},
      {"rate limit for others", {200, {"X-Sentry-Rate-Limits: 60:transaction:key"}, true}, false},
      {"server failure", {500, {"Retry-After: 60"}, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureServer server(c.reply);
    auto client = Client::New(OptionsFor(server));
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->CaptureEvent(SomeEvent()));
    // The first answer must be processed before the second event is offered; otherwise that event
    // could be taken before the hold-back begins.
    ASSERT_TRUE((*client)->Flush(10s));
    EXPECT_EQ((*client)->CaptureEvent(SomeEvent()), !c.heldBack);
    ASSERT_TRUE((*client)->Flush(10s));
    // A held-back event never reaches the server, so one request is recorded instead of two.
    EXPECT_EQ(server.Requests().size(), c.heldBack ? 1u : 2u);
  }
}

// A Retry-After shorter than the default minute is what the hold-back lasts: events are taken
// again well before the minute is over (that they are held back at all is shown above).
TEST(ClientTest, HoldBackLastsAsLongAsRetryAfterSays) {
  CaptureServer server({429, {"Retry-After: 1"}, true});
  auto client = Client::New(OptionsFor(server));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->CaptureEvent(SomeEvent()));
  ASSERT_TRUE((*client)->Flush(10s));
  const auto heldAt = std::chrono::steady_clock::now();
  // The first answer has been received by now, so this changes only the reply to the later event.
  server.SetReply({200, {}, true});
  bool taken = false;
  // The 30-second limit lies between the requested one second and the default minute, so a client
  // that ignored the header would fail here.
  while (!taken && std::chrono::steady_clock::now() - heldAt < 30s) {
    taken = (*client)->CaptureEvent(SomeEvent("after the hold-back"));
    if (!taken) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(taken);
  ASSERT_TRUE((*client)->Flush(10s));
  // Refused attempts in the loop send nothing, so only the first event and the one finally taken
  // are counted.
  ASSERT_EQ(server.Requests().size(), 2u);
}

// A service that refuses connections costs each event only its own delivery: the flush ends,
// and a refusal is no reason to hold later events back.
TEST(ClientTest, RefusingServiceCostsOnlyTheEvent) {
  Options options;
  {
    CaptureServer gone;  // its port is closed again when the client connects
    // The options keep the DSN with the port number after the server is destroyed at the end of
    // this block.
    options = OptionsFor(gone);
  }
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->CaptureEvent(SomeEvent()));
  (void)(*client)->Flush(10s);
  // Being taken again is the proof that the failed connection started no hold-back. The flush
  // results are ignored, as the test makes no claim about them.
  EXPECT_TRUE((*client)->CaptureEvent(SomeEvent()));
  (void)(*client)->Flush(10s);
}

// A service that never answers costs the caller no more than the flush limit, and a full queue
// drops instead of blocking the caller.
TEST(ClientTest, SilentServiceNeverBlocksBeyondTheFlushLimit) {
  // With `answer` false the server reads the request and then leaves the connection open without
  // replying.
  CaptureServer server({200, {}, false});
  Options options = OptionsFor(server);
  options.queueCapacity = 2;
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->CaptureEvent(SomeEvent("in flight")));
  // Waits until the first event has left the queue. Otherwise it could still fill one of the two
  // places, and "queued 2" would be refused.
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_TRUE((*client)->CaptureEvent(SomeEvent("queued 1")));
  EXPECT_TRUE((*client)->CaptureEvent(SomeEvent("queued 2")));
  EXPECT_FALSE((*client)->CaptureEvent(SomeEvent("dropped")));

  // Taken before the flush, so the bound below covers both the 200 ms wait and the closing.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->Flush(200ms));
  // This resets the shared pointer inside the result, which drops the test's only reference and
  // destroys the client here rather than at the end of the scope.
  client->reset();  // closing aborts the hanging delivery
  // Generous bound: the point is "not the 10-second delivery time-out", not speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ClientTest, ClosedClientDropsEvents) {
  CaptureServer server;
  auto client = Client::New(OptionsFor(server));
  ASSERT_TRUE(client);
  (*client)->Close();
  // No flush is needed before looking at the server, because a refused event is never queued.
  EXPECT_FALSE((*client)->CaptureEvent(SomeEvent()));
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace verdane::sentry
