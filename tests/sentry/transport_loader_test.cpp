// How the client's transport loads its module, and how it fails when the module is missing or
// not this build's. Deliveries through the real module are what the transport and reporting
// tests do.

#include "logger/sentry/transport_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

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

// A program of the build tree takes the module its build made, from that build's output
// directory, never one from wherever the program itself happens to lie.
TEST(TransportLoaderTest, ABuildTreeProgramLooksOnlyInItsBuildsOutputDirectory) {
  const auto places = TransportModulePlaces();
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0], std::filesystem::canonical(VERDANE_TRANSPORT_MODULE).string());
}

// A module where another user could have put or replaced it is refused before it is opened, so
// none of its code runs: in a directory anyone may write to, and in one of another owner's. The
// same module from a safe place does run its constructor, which shows the mark would be seen.
TEST(TransportLoaderTest, AModuleOthersCouldHavePlantedIsRefusedUnopened) {
  constexpr uid_t kNobody = 65534;
  testing::TempDir dir;
  const std::string mark = dir.File("constructor-ran");
  ASSERT_EQ(::setenv("VERDANE_PLANTED_MODULE_MARK", mark.c_str(), 1), 0);
  namespace fs = std::filesystem;
  struct PlantCase {
    const char* name;
    fs::perms directoryMode;
    bool otherOwner;     // the directory belongs to another user (needs root to arrange)
    const char* reason;  // part of the error text, or null when the module must be opened
  };
  const PlantCase cases[] = {
      {"world-writable directory", fs::perms::all, false, "is writable by others"},
      {"group-writable directory", fs::perms::owner_all | fs::perms::group_all, false,
       "is writable by others"},
      {"another user's directory",
       fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, true,
       "neither root nor this process's"},
      {"directory of the owner's alone", fs::perms::owner_all, false, nullptr},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(mark);
    const fs::path place = fs::path(dir.File(c.name)) / "verdane-sentry-transport.so";
    fs::create_directories(place.parent_path());
    fs::copy_file(VERDANE_PLANTED_MODULE, place, fs::copy_options::overwrite_existing);
    fs::permissions(place.parent_path(), c.directoryMode);
    if (c.otherOwner) {
      if (::geteuid() != 0) continue;  // only root can give a directory away; CI runs as root
      ASSERT_EQ(::chown(place.parent_path().c_str(), kNobody, kNobody), 0);
    }
    auto transport = NewLoadingTransport({.timeout = 5s, .caDirectory = {}}, {place.string()});
    auto reply = transport->Send({"http://127.0.0.1:9/api/1/envelope/", {}, "{}"});
    ASSERT_FALSE(reply);
    if (c.reason != nullptr) {
      EXPECT_THAT(reply.error().Text(), HasSubstr("refused to load " + place.string()));
      EXPECT_THAT(reply.error().Text(), HasSubstr(c.reason));
      EXPECT_FALSE(fs::exists(mark)) << "the planted module's constructor ran";
    } else {
      EXPECT_THAT(reply.error().Text(), HasSubstr("belongs to another build"));
      EXPECT_TRUE(fs::exists(mark));
    }
  }
  ::unsetenv("VERDANE_PLANTED_MODULE_MARK");
}

}  // namespace
}  // namespace verdane::sentry
