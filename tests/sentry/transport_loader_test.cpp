// How the client's transport loads its module, and how it fails when the module is missing or
// not this build's. Deliveries through the real module are what the transport and reporting
// tests do.

#include "logger/sentry/transport_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sentry/capture_server.hpp"
#include "support/temp_dir.hpp"

namespace verdane::sentry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct LoadCase {
  const char* name;
  std::vector<std::string> places;
  const char* reason;  // part of the error text
};

TEST(TransportLoaderTest, AModuleThatCannotServeFailsEveryDeliveryWithTheReason) {
  testing::TempDir dir;
  const std::string missing = dir.File("nothing-here.so");
  const std::string garbage = dir.File("not-a-module.so");
  dir.Write("not-a-module.so", "not an ELF file\n");
  const LoadCase cases[] = {
      {"missing everywhere", {missing, missing + ".too"}, "not installed (looked for "},
      {"not a shared object", {garbage}, "not-a-module.so"},
      {"no entry points", {VERDANE_ENTRYLESS_MODULE}, "verdane_sentry_transport_identity"},
      {"another build", {VERDANE_OTHER_BUILD_MODULE}, "belongs to another build (0.0-other+0"},
      {"the first place found is the one used",
       {garbage, VERDANE_TRANSPORT_MODULE},
       "not-a-module.so"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = NewLoadingTransport({.timeout = 5s, .caDirectory = {}}, c.places);
    const HttpRequest request{"http://127.0.0.1:9/api/1/envelope/", {}, "{}"};
    auto first = transport->Send(request);
    ASSERT_FALSE(first);
    EXPECT_TRUE(Is(first.error(), ErrTransportUnavailable));
    EXPECT_THAT(first.error().Text(), HasSubstr("error-reporting transport unavailable: "));
    EXPECT_THAT(first.error().Text(), HasSubstr(c.reason));
    auto later = transport->Send(request);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().Text(), first.error().Text());
  }
}

TEST(TransportLoaderTest, LaterPlacesAreLookedAtWhenEarlierOnesHoldNoModule) {
  testing::TempDir dir;
  sentrytest::CaptureServer collector;
  auto transport = NewLoadingTransport({.timeout = 10s, .caDirectory = {}},
                                       {dir.File("nothing-here.so"), VERDANE_TRANSPORT_MODULE});
  auto reply = transport->Send(
      {fmt::format("http://127.0.0.1:{}/api/1/envelope/", collector.port()), {}, "{}"});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
}

TEST(TransportLoaderTest, AnAbortedTransportLoadsNothing) {
  auto transport =
      NewLoadingTransport({.timeout = 5s, .caDirectory = {}}, {VERDANE_OTHER_BUILD_MODULE});
  transport->Abort();
  auto reply = transport->Send({"http://127.0.0.1:9/", {}, "{}"});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(Is(reply.error(), ErrTransportUnavailable));
}

TEST(TransportLoaderTest, ThePlacesAreBesideTheProgramThenTheInstalledDirectory) {
  const auto places = TransportModulePlaces();
  ASSERT_EQ(places.size(), 2u);
  // The program's own path as the kernel gives it, symbolic links resolved.
  EXPECT_EQ(places[0],
            (std::filesystem::canonical(VERDANE_TEST_PROGRAM_DIR) / "verdane-sentry-transport.so")
                .string());
  EXPECT_TRUE(places[1].ends_with("/verdane-agent-proxy/verdane-sentry-transport.so")) << places[1];
}

}  // namespace
}  // namespace verdane::sentry
