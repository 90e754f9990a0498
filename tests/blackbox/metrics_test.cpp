// The metrics listener as a monitoring system meets it: what a scrape shows after known traffic,
// that promtool accepts it (with and without the access log), that the agent's socket gauge
// follows an agent that stops while nothing calls it, and that without the setting nothing more
// listens.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blackbox/daemon.hpp"
#include "blackbox/requests.hpp"
#include "support/fake_agent.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

constexpr const char* kSecret = "metrics-current-secret-0123456789";
constexpr const char* kApiKey = "metrics-api-key-5a4b3c";
constexpr const char* kPromtool = "/usr/bin/promtool";

Daemon::Env BaseEnv(const TempDir& dir, const std::string& socketPath) {
  Daemon::Env env = DaemonEnv(dir.path(), socketPath);
  env["VERDANE_PROXY_API_KEY"] = kApiKey;
  env["VERDANE_PROXY_MAX_BODY_BYTES"] = "256";
  return env;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// The samples of a scrape, keyed by name and labels as written ("name{a=\"b\"}").
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// The scrape `text`, checked by promtool: its complaints, or none when it has nothing to object
// to. promtool is installed by scripts/bootstrap; its absence is a fault of the machine, not a
// reason to pass.
std::optional<std::string> PromtoolComplaints(const TempDir& dir, const std::string& text) {
  if (::access(kPromtool, X_OK) != 0) {
    return std::string(kPromtool) + " is missing: run scripts/bootstrap";
  }
  dir.Write("scrape.txt", text);
  std::string command = std::string(kPromtool) + " check metrics < " + dir.File("scrape.txt") +
                        " > " + dir.File("promtool.out") + " 2>&1";
  int status = std::system(command.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return ReadFile(dir.File("promtool.out"));
}

// One scrape's samples; none when the scrape fails.
std::optional<std::map<std::string, std::string>> ScrapeSamples(unsigned short metricsPort) {
  RawHttpClient scraper(metricsPort);
  auto scrape = scraper.RoundTrip(Get("/metrics"));
  if (!scrape || scrape->result_int() != 200) return std::nullopt;
  return Samples(scrape->body());
}

// Scrapes until the sample `key` shows `value`, for at most `limit`; whether it did.
bool ScrapedReaches(unsigned short metricsPort, const std::string& key, const std::string& value,
                    std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto samples = ScrapeSamples(metricsPort)) {
      auto it = samples->find(key);
      if (it != samples->end() && it->second == value) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sets the file's modification time `ago` before now.
void SetModifiedAgo(const std::string& path, std::chrono::seconds ago) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() - ago).time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The lines of each agent connection that carried any: the daemon's probes of the agent's socket
// are connections of their own that carry none.
std::vector<std::vector<std::string>> CallConnections(const FakeAgent::Snapshot& state) {
  std::vector<std::vector<std::string>> calls;
  for (const auto& lines : state.lines) {
    if (!lines.empty()) calls.push_back(lines);
  }
  return calls;
}

constexpr auto kSecretFileAge = std::chrono::hours(24 * 3);

// Known traffic through the daemon with metrics on, with two I/O threads so that the scrape adds
// up more than one thread's counters; then one scrape.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() : agent_(FakeAgent::Answer(R"({"result":"success"})")) {
    dir_.Write("current", std::string(kSecret) + "\n");
    // Written days ago, loaded now: the age a scrape shows is the file's, not the load's.
    SetModifiedAgo(dir_.File("current"), kSecretFileAge);
    auto env = BaseEnv(dir_, agent_.SocketPath());
    env["VERDANE_PROXY_METRICS_ADDR"] = "127.0.0.1:0";
    env["VERDANE_PROXY_IO_THREADS"] = "2";
    daemon_.emplace(env);
    port_ = daemon_->WaitForPort();
    metricsPort_ = daemon_->WaitForPort("Serving metrics on ");
  }

  std::optional<RawHttpClient::Response> Send(const std::string& request) {
    RawHttpClient client(port_);
    return client.RoundTrip(request);
  }

  std::optional<RawHttpClient::Response> Rpc(const std::string& token, const std::string& body) {
    return Send(Post("/api/v1/rpc", "Authorization: Bearer " + token + "\r\n", body));
  }

  TempDir dir_;
  FakeAgent agent_;
  std::optional<Daemon> daemon_;
  unsigned short port_ = 0;
  unsigned short metricsPort_ = 0;
};

// Every request is counted once by route and status, every refusal by its reason, every call to
// the agent by outcome and in the histogram; the agent connection stays open and idle and its
// socket up; the secret load at start is there, and the secret file's age is that of the file;
// the access log's counters are absent without one; and promtool finds nothing to object to.
TEST_F(MetricsTest, ScrapeCountsKnownTrafficAndPassesPromtool) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  ASSERT_NE(metricsPort_, 0) << daemon_->Stdout();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string live = SignToken(
      R"({"exp":)" + std::to_string(now + 3600) + R"(,"username":"u1","site_path":"/s"})", kSecret);
  const std::string expired =
      SignToken(R"({"exp":)" + std::to_string(now - 10) + R"(,"username":"u1"})", kSecret);

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string token = std::string("X-API-Key: ") + kApiKey + "\r\n";
  const Case cases[] = {
      {"token issued", Post("/api/v1/token", token, R"({"username":"u1","site_path":"/s"})"), 200},
      {"bad API key", Post("/api/v1/token", "X-API-Key: wrong\r\n", "{}"), 401},
      {"token without username", Post("/api/v1/token", token, "{}"), 400},
      {"call",
       Post("/api/v1/rpc", "Authorization: Bearer " + live + "\r\n",
            R"({"command":["config","show"]})"),
       200},
      {"call again",
       Post("/api/v1/rpc", "Authorization: Bearer " + live + "\r\n",
            R"({"command":["config","show"]})"),
       200},
      {"no token", Post("/api/v1/rpc", "", R"({"command":["config","show"]})"), 401},
      {"expired token", Post("/api/v1/rpc", "Authorization: Bearer " + expired + "\r\n", "{}"),
       401},
      {"off the list",
       Post("/api/v1/rpc", "Authorization: Bearer " + live + "\r\n", R"({"command":["rm","-rf"]})"),
       400},
      {"not JSON", Post("/api/v1/rpc", "Authorization: Bearer " + live + "\r\n", "{"), 400},
      {"too large",
       Post("/api/v1/rpc", "Authorization: Bearer " + live + "\r\n", std::string(300, ' ')), 413},
      {"health", Get("/health"), 200},
      {"unrouted path", Get("/api/v1/rpc/../../etc/passwd"), 404},
      {"wrong method", Get("/api/v1/token"), 405},
  };
  for (const Case& c : cases) {
    auto res = Send(c.request);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name << ": " << res->body();
  }

  RawHttpClient scraper(metricsPort_);
  auto scrape = scraper.RoundTrip(Get("/metrics"));
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->result_int(), 200);
  EXPECT_EQ((*scrape)[boost::beast::http::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  auto samples = Samples(scrape->body());
  const std::map<std::string, std::string> expected = {
      {R"(verdane_proxy_build_info{version="unknown"})", "1"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/token",status="200"})", "1"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/token",status="400"})", "1"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/token",status="401"})", "1"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/token",status="405"})", "1"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/rpc",status="200"})", "2"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/rpc",status="400"})", "2"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/rpc",status="401"})", "2"},
      {R"(verdane_proxy_http_requests_total{route="/api/v1/rpc",status="413"})", "1"},
      {R"(verdane_proxy_http_requests_total{route="/health",status="200"})", "1"},
      {R"(verdane_proxy_http_requests_total{route="other",status="404"})", "1"},
      {"verdane_proxy_http_requests_in_flight", "0"},
      {R"(verdane_proxy_refusals_total{reason="no_or_bad_token"})", "1"},
      {R"(verdane_proxy_refusals_total{reason="expired"})", "1"},
      {R"(verdane_proxy_refusals_total{reason="unexpected_call"})", "1"},
      {R"(verdane_proxy_refusals_total{reason="invalid_params"})", "2"},
      {R"(verdane_proxy_refusals_total{reason="too_large"})", "1"},
      {R"(verdane_proxy_refusals_total{reason="bad_api_key"})", "1"},
      {R"(verdane_proxy_agent_exchanges_total{outcome="success"})", "2"},
      {R"(verdane_proxy_agent_exchanges_total{outcome="connect_failed"})", "0"},
      {R"(verdane_proxy_agent_exchange_duration_seconds_bucket{le="+Inf"})", "2"},
      {"verdane_proxy_agent_exchange_duration_seconds_count", "2"},
      // The first call dialled; the second took that connection, whichever thread it ran on.
      {"verdane_proxy_agent_connections_open", "1"},
      {"verdane_proxy_agent_connections_idle", "1"},
      {R"(verdane_proxy_secret_reloads_total{result="success"})", "1"},
      {R"(verdane_proxy_secret_reloads_total{result="failure"})", "0"},
      {"verdane_proxy_agent_socket_up", "1"},
  };
  for (const auto& [key, value] : expected) {
    auto it = samples.find(key);
    ASSERT_NE(it, samples.end()) << key << "\n" << scrape->body();
    EXPECT_EQ(it->second, value) << key;
  }
  EXPECT_EQ(CallConnections(agent_.State()).size(), 1u);
  double loaded = std::stod(samples["verdane_proxy_secret_last_reload_success_timestamp_seconds"]);
  EXPECT_GE(loaded, static_cast<double>(now - 600));
  EXPECT_LE(loaded, static_cast<double>(now + 600));
  ASSERT_TRUE(samples.contains("verdane_proxy_secret_file_age_seconds")) << scrape->body();
  const double age = std::stod(samples["verdane_proxy_secret_file_age_seconds"]);
  const double days = std::chrono::duration<double>(kSecretFileAge).count();
  EXPECT_GE(age, days);
  EXPECT_LE(age, days + 600);
  EXPECT_EQ(scrape->body().find("verdane_proxy_access_log"), std::string::npos);
  // Only fixed labels: the path asked for never becomes one.
  EXPECT_EQ(scrape->body().find("passwd"), std::string::npos);

  EXPECT_EQ(PromtoolComplaints(dir_, scrape->body()), std::nullopt);

  // The listener serves nothing else, with the API's own answers.
  auto other = scraper.RoundTrip(Get("/"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->result_int(), 404);
  EXPECT_EQ(other->body(), "404 page not found\n");
  auto post = scraper.RoundTrip(Post("/metrics", "", "{}"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->result_int(), 405);
  EXPECT_EQ((*post)[boost::beast::http::field::allow], "GET");

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stdout();
}

// With the access log on, its two counters join the scrape, at zero while every line is
// written, and promtool accepts that scrape too.
TEST(MetricsAccessLogTest, AccessLogCountersAreScrapedAndPassPromtool) {
  TempDir dir;
  dir.Write("current", std::string(kSecret) + "\n");
  FakeAgent agent(FakeAgent::Answer(R"({"result":"success"})"));
  auto env = BaseEnv(dir, agent.SocketPath());
  env["VERDANE_PROXY_METRICS_ADDR"] = "127.0.0.1:0";
  env["VERDANE_PROXY_ACCESS_LOG"] = "file://" + dir.File("access.log");
  Daemon daemon(env);
  const unsigned short port = daemon.WaitForPort();
  const unsigned short metricsPort = daemon.WaitForPort("Serving metrics on ");
  ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();
  ASSERT_NE(metricsPort, 0) << daemon.Stdout();
  RawHttpClient client(port);
  auto health = client.RoundTrip(Get("/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200);

  RawHttpClient scraper(metricsPort);
  auto scrape = scraper.RoundTrip(Get("/metrics"));
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->result_int(), 200);
  auto samples = Samples(scrape->body());
  const std::map<std::string, std::string> expected = {
      {"verdane_proxy_access_log_dropped_lines_total", "0"},
      {"verdane_proxy_access_log_failed_writes_total", "0"},
      {R"(verdane_proxy_http_requests_total{route="/health",status="200"})", "1"},
      {"verdane_proxy_agent_socket_up", "1"},
  };
  for (const auto& [key, value] : expected) {
    auto it = samples.find(key);
    ASSERT_NE(it, samples.end()) << key << "\n" << scrape->body();
    EXPECT_EQ(it->second, value) << key;
  }
  EXPECT_TRUE(samples.contains("verdane_proxy_secret_file_age_seconds")) << scrape->body();
  EXPECT_EQ(PromtoolComplaints(dir, scrape->body()), std::nullopt);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Stdout();
}

// An agent that stops while no call comes in shows as down within 20 seconds: the daemon probes
// its socket once 15 seconds have passed without a call reaching it. Nothing is sent to the API.
TEST(MetricsIdleAgentTest, SocketGaugeDropsWithin20SecondsOfAnIdleAgentStopping) {
  constexpr const char* kUp = "verdane_proxy_agent_socket_up";
  TempDir dir;
  dir.Write("current", std::string(kSecret) + "\n");
  std::optional<FakeAgent> agent(std::in_place);
  auto env = BaseEnv(dir, agent->SocketPath());
  env["VERDANE_PROXY_METRICS_ADDR"] = "127.0.0.1:0";
  Daemon daemon(env);
  ASSERT_NE(daemon.WaitForPort(), 0) << daemon.Stdout() << daemon.Stderr();
  const unsigned short metricsPort = daemon.WaitForPort("Serving metrics on ");
  ASSERT_NE(metricsPort, 0) << daemon.Stdout();
  // Probed at the start.
  ASSERT_TRUE(ScrapedReaches(metricsPort, kUp, "1", std::chrono::seconds(20)));
  EXPECT_TRUE(agent->WaitUntil([](const FakeAgent::Snapshot& s) { return s.closedByPeer >= 1; }))
      << "the probe did not close its connection";

  agent.reset();
  EXPECT_TRUE(ScrapedReaches(metricsPort, kUp, "0", std::chrono::seconds(20)))
      << "the socket gauge still shows the agent up 20 s after it stopped";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Stdout();
}

// The TCP sockets the process listens on, from /proc: its socket descriptors matched against
// the kernel's tables of listening sockets.
std::set<std::string> ListeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) listening.insert(local);
    }
  }
  return listening;
}

// Without the setting the daemon listens on its API address and nowhere else, and says nothing
// of metrics.
TEST(MetricsOffTest, NothingElseListens) {
  TempDir dir;
  dir.Write("current", std::string(kSecret) + "\n");
  auto env = BaseEnv(dir, dir.File("agent.sock"));
  env["VERDANE_PROXY_IO_THREADS"] = "1";
  Daemon daemon(env);
  ASSERT_NE(daemon.WaitForPort(), 0) << daemon.Stdout() << daemon.Stderr();
  EXPECT_EQ(ListeningSockets(daemon.pid()).size(), 1u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(daemon.Stdout().find("metrics"), std::string::npos) << daemon.Stdout();
}

// An address that cannot be listened on ends the start like a main listener that cannot: the
// error in the log and status 1, after a clean shutdown.
TEST(MetricsOffTest, UnusableAddressEndsWithStatusOne) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::pair<std::string, std::string> cases[] = {
      {"9464",
       "failed to create metrics listener: listen tcp: address 9464: missing port in "
       "address"},
      {"127.0.0.1:http",
       "failed to create metrics listener: listen tcp: address http: invalid "
       "port"},
      {"127.0.0.1:" + std::to_string(taken.local_endpoint().port()),
       "failed to create metrics listener: listen tcp 127.0.0.1:"},
  };
  for (const auto& [address, error] : cases) {
    SCOPED_TRACE(address);
    TempDir dir;
    auto env = BaseEnv(dir, dir.File("agent.sock"));
    env["VERDANE_PROXY_METRICS_ADDR"] = address;
    Daemon daemon(env);
    EXPECT_EQ(daemon.Wait(), 1);
    std::string out = daemon.Stdout();
    EXPECT_NE(out.find("ERROR\tServer error: " + error), std::string::npos) << out;
    EXPECT_NE(out.find("Exiting with status code 1 due to errors encountered."), std::string::npos);
  }
}

// Scrapes on kept-alive connections until told to stop or refused: a monitoring system that
// keeps polling through a stop. Paced, so as not to load the machine.
void KeepScraping(unsigned short port, const std::atomic<bool>& stop) {
  while (!stop) {
    try {
      RawHttpClient scraper(port);
      while (!stop && scraper.RoundTrip(Get("/metrics"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } catch (const boost::system::system_error&) {
      return;  // refused: the listener is closed
    }
  }
}

// A request that holds the HTTP server past its 10 s of shutdown is blamed on the HTTP server
// alone, and the whole stop fits those 10 s: the metrics listener shuts down beside the HTTP server
// under the same deadline, with a scraper's kept-alive connection held open unread (ended at once,
// where a drain until the client closed once outlasted the listener's own second) and another
// scraper that goes on polling.
TEST_F(MetricsTest, OverrunShutdownIsNotBlamedOnAnIdleMetricsListener) {
  ASSERT_NE(port_, 0) << daemon_->Stdout() << daemon_->Stderr();
  ASSERT_NE(metricsPort_, 0) << daemon_->Stdout();
  agent_.SetRule(FakeAgent::Silent());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string token = SignToken(
      R"({"exp":)" + std::to_string(now + 3600) + R"(,"username":"u1","site_path":"/s"})", kSecret);
  RawHttpClient caller(port_);
  caller.Send(Post("/api/v1/rpc", "Authorization: Bearer " + token + "\r\n",
                   R"({"command":["config","show"]})"));
  ASSERT_TRUE(agent_.WaitUntil([](const FakeAgent::Snapshot& s) { return s.TotalLines() >= 1; }));
  RawHttpClient idleScraper(metricsPort_);
  ASSERT_TRUE(idleScraper.RoundTrip(Get("/metrics")));
  std::atomic<bool> stop{false};
  std::thread scraping(KeepScraping, metricsPort_, std::cref(stop));

  const auto signalled = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  const auto status = daemon_->Wait(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - signalled;
  stop = true;
  scraping.join();
  EXPECT_EQ(status, 1);
  // The 10 s and the exit; before, the metrics listener's own second after them made 11.
  EXPECT_LT(took, std::chrono::milliseconds(10800));
  const std::string out = daemon_->Stdout();
  EXPECT_NE(out.find("ERROR\tHTTP server shutdown error: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Metrics server shutdown error"), std::string::npos) << out;
}

}  // namespace
}  // namespace verdane::testing
