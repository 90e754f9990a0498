// What a scrape shows of figures made or read at the scrape itself: the agent socket's latest
// sighting over every thread, the secret file's age from its modification time, and the access
// log's own counters; each left out, rather than made up, while there is nothing to show.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/exposition.hpp"
#include "metrics/metrics.hpp"
#include "support/temp_dir.hpp"

namespace verdane::metrics {
namespace {

using namespace std::chrono_literals;
using verdane::testing::TempDir;

// The value of the sample `name` (no labels), or none when the scrape has no such sample.
std::optional<std::string> SampleOf(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Sets the file's modification time to `ago` before now (negative: ahead of now).
void SetModifiedAgo(const std::string& path, std::chrono::seconds ago) {
  const auto when = std::chrono::system_clock::now() - ago;
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec times[2] = {
      {secs.count(), 0},
      {secs.count(), static_cast<long>(std::chrono::nanoseconds(since - secs).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The latest sighting wins whichever thread made it and whichever thread was seen first; before
// any sighting the gauge has no sample at all, only its HELP and TYPE.
TEST(ScrapeTimeTest, AgentSocketGaugeShowsTheLatestSightingOfAnyThread) {
  const auto t = std::chrono::steady_clock::now();
  struct Sighting {
    bool onOtherThread;
    bool up;
    std::chrono::steady_clock::time_point when;
  };
  struct Case {
    const char* name;
    std::vector<Sighting> sightings;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"none yet", {}, std::nullopt},
      {"one up", {{false, true, t}}, "1"},
      {"one down", {{true, false, t}}, "0"},
      {"down later on another thread", {{false, true, t}, {true, false, t + 1s}}, "0"},
      {"up later on another thread", {{false, false, t}, {true, true, t + 1s}}, "1"},
      {"an older one on another thread does not win",
       {{false, false, t + 1s}, {true, true, t}},
       "0"},
      {"the same thread, the last one", {{false, false, t}, {false, true, t + 1ms}}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics metrics("v");
    for (const Sighting& s : c.sightings) {
      if (s.onOtherThread) {
        std::thread([&metrics, s] { metrics.Local().agentSocket.Set(s.up, s.when); }).join();
      } else {
        metrics.Local().agentSocket.Set(s.up, s.when);
      }
    }
    const std::string text = Render(metrics.Collect());
    EXPECT_EQ(SampleOf(text, "verdane_proxy_agent_socket_up"), c.shown) << text;
    EXPECT_NE(text.find("# TYPE verdane_proxy_agent_socket_up gauge\n"), std::string::npos);
    auto seen = metrics.AgentSocketSeen();
    ASSERT_EQ(seen.has_value(), !c.sightings.empty());
  }
}

// A sighting keeps its time exactly, so that the probe schedules from it.
TEST(ScrapeTimeTest, SightingKeepsItsTimeToTheNanosecond) {
  Metrics metrics("v");
  const auto when = std::chrono::steady_clock::now() + 123456789ns;
  metrics.Local().agentSocket.Set(/*yes=*/false, when);
  auto seen = metrics.AgentSocketSeen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->when, when);
  EXPECT_FALSE(seen->yes);
}

// The age is now less the file's modification time, read anew at every scrape: neither the time
// the daemon loaded the secret nor a value frozen at the first scrape. A file that cannot be
// stat'ed shows no sample; one dated ahead of the clock shows 0.
TEST(ScrapeTimeTest, SecretFileAgeIsReadFromTheFileAtEachScrape) {
  TempDir dir;
  dir.Write("current", "secret\n");
  Metrics metrics("v");
  // Loaded a moment ago: the age must not follow it.
  metrics.CountSecretReload(/*succeeded=*/true, std::chrono::system_clock::now());
  EXPECT_EQ(SampleOf(Render(metrics.Collect()), "verdane_proxy_secret_file_age_seconds"),
            std::nullopt)
      << "no file tracked";

  metrics.TrackSecretFile(dir.File("current"));
  auto ageNow = [&metrics]() -> std::optional<double> {
    auto shown = SampleOf(Render(metrics.Collect()), "verdane_proxy_secret_file_age_seconds");
    if (!shown) return std::nullopt;
    return std::stod(*shown);
  };
  struct Case {
    const char* name;
    std::chrono::seconds modifiedAgo;
    double least;
  };
  const Case cases[] = {
      {"forty days old", std::chrono::hours(24 * 40), 40.0 * 86400},
      {"a minute old", 60s, 60.0},
      {"dated ahead of the clock", -3600s, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetModifiedAgo(dir.File("current"), c.modifiedAgo);
    auto age = ageNow();
    ASSERT_TRUE(age);
    EXPECT_GE(*age, c.least);
    // Generous for a loaded machine, far below any step between the cases.
    EXPECT_LE(*age, c.least + 30);
  }

  ASSERT_EQ(std::remove(dir.File("current").c_str()), 0);
  EXPECT_EQ(ageNow(), std::nullopt) << "a file that cannot be stat'ed";
  const std::string text = Render(metrics.Collect());
  EXPECT_NE(text.find("# TYPE verdane_proxy_secret_file_age_seconds gauge\n"), std::string::npos);
}

// The access log's counters are read from it at each scrape; without an access log neither
// family appears at all.
TEST(ScrapeTimeTest, AccessLogCountersAreReadAtEachScrapeAndAbsentWithoutOne) {
  Metrics metrics("v");
  std::string text = Render(metrics.Collect());
  EXPECT_EQ(text.find("verdane_proxy_access_log"), std::string::npos) << text;

  AccessLogCounts counts;
  metrics.ReadAccessLogFrom([&counts] { return counts; });
  text = Render(metrics.Collect());
  EXPECT_EQ(SampleOf(text, "verdane_proxy_access_log_dropped_lines_total"), "0") << text;
  EXPECT_EQ(SampleOf(text, "verdane_proxy_access_log_failed_writes_total"), "0") << text;
  EXPECT_NE(text.find("# TYPE verdane_proxy_access_log_dropped_lines_total counter\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE verdane_proxy_access_log_failed_writes_total counter\n"),
            std::string::npos);

  counts = AccessLogCounts{.droppedLines = 18446744073709551615u, .failedWrites = 3};
  text = Render(metrics.Collect());
  EXPECT_EQ(SampleOf(text, "verdane_proxy_access_log_dropped_lines_total"), "18446744073709551615");
  EXPECT_EQ(SampleOf(text, "verdane_proxy_access_log_failed_writes_total"), "3");
}

}  // namespace
}  // namespace verdane::metrics
