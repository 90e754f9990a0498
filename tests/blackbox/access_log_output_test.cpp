// The access log when its output misbehaves, seen from outside: outputs it must not open, a reader
// that stops and starts again, and standard output shared with the daemon's own log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/daemon.hpp"
#include "blackbox/requests.hpp"
#include "json/reader.hpp"
#include "support/fake_agent.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string HealthWithId(const std::string& id) {
  return "GET /health HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + id + "\r\n\r\n";
}

// The read end of a FIFO, opened before the daemon opens the other end, read only when asked.
class FifoReader {
 public:
  explicit FifoReader(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A small pipe, so that a few lines fill it.
    if (fd_ >= 0) ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Everything the pipe holds now.
  std::string Drain() {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Outputs the log must not be opened on refuse the start at once, with a message that says why;
// nothing is made through the link.
TEST(AccessLogOutputBlackBoxTest, UnsafeOrUnreadOutputsRefuseTheStart) {
  TempDir dir;
  FakeAgent agent;
  ASSERT_EQ(::mkfifo(dir.File("unread").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), dir.File("link").c_str()), 0);
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {dir.File("unread"),
       "Failed to open the access log: open " + dir.File("unread") + ": a FIFO that nobody reads"},
      {dir.File("link"), "Failed to open the access log: open " + dir.File("link") +
                             ": a symbolic link, which is not followed"},
  };
  for (const Case& c : cases) {
    Daemon::Env env = DaemonEnv(dir.path(), agent.SocketPath());
    env["VERDANE_PROXY_ACCESS_LOG"] = c.output;
    Daemon daemon(env);
    EXPECT_EQ(daemon.Wait(), 1) << c.output;
    const std::string out = daemon.Stdout() + daemon.Stderr();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("Listening on"), std::string::npos) << out;
  }
  EXPECT_NE(::access(dir.File("elsewhere").c_str(), F_OK), 0) << "made through the link";
}

// A reader that stops: lines are dropped only after the output has had no room for the stall
// bound, the spell is logged once with its count, and writes go through again once the reader
// is back. Stopped with a stalled reader, the daemon is gone within the stall bound, not held
// until the reader returns, and its exit status says the last lines were lost.
TEST(AccessLogOutputBlackBoxTest, AStalledReaderCostsLinesNotTheDaemon) {
  TempDir dir;
  FakeAgent agent;
  FifoReader reader(dir.File("audit"));
  ASSERT_TRUE(reader.ok());
  Daemon::Env env = DaemonEnv(dir.path(), agent.SocketPath());
  env["VERDANE_PROXY_ACCESS_LOG"] = dir.File("audit");
  env["VERDANE_PROXY_IO_THREADS"] = "1";
  env["VERDANE_PROXY_METRICS_ADDR"] = "127.0.0.1:0";
  Daemon daemon(env);
  const unsigned short port = daemon.WaitForPort();
  const unsigned short metricsPort = daemon.WaitForPort("Serving metrics on ");
  ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();
  ASSERT_NE(metricsPort, 0) << daemon.Stdout();
  // The value of one sample of the metrics, -1 when it is not there.
  auto metric = [metricsPort](const std::string& name) {
    RawHttpClient scraper(metricsPort);
    auto scrape = scraper.RoundTrip("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!scrape) return -1.0;
    const std::string& body = scrape->body();
    const auto at = body.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(body.substr(at + name.size() + 2));
  };

  RawHttpClient client(port);
  const std::string padding(100, 'p');
  int sent = 0;
  auto sendUntil = [&](const std::string& text, int most) {
    for (int i = 0; i < most; ++i) {
      auto res = client.RoundTrip(HealthWithId(std::to_string(sent++) + padding));
      if (!res || res->result_int() != 200) {
        ADD_FAILURE() << "request " << sent << (res ? " refused" : " unanswered");
        return false;
      }
      if (i % 20 == 19 && daemon.Stdout().find(text) != std::string::npos) return true;
    }
    return daemon.WaitForOutput(text, std::chrono::seconds(5));
  };
  // The pipe holds 4 KiB and the thread's buffer 16 KiB: a few hundred lines fill both.
  ASSERT_TRUE(sendUntil("Access log lines dropped: ", 2000)) << daemon.Stdout();
  EXPECT_NE(daemon.Stdout().find("took nothing in the time allowed"), std::string::npos)
      << daemon.Stdout();
  auto count = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(daemon.Stdout(), "Access log lines dropped: "), 1) << daemon.Stdout();
  // The operator sees the count too.
  EXPECT_GT(metric("verdane_proxy_access_log_dropped_lines_total"), 0);
  EXPECT_GT(metric("verdane_proxy_access_log_failed_writes_total"), 0);

  // The reader is back: what it gets is whole lines, and the daemon says writes go through.
  std::string got = reader.Drain();
  std::atomic<bool> reading{true};
  std::mutex gotMutex;
  std::thread keepReading([&] {
    while (reading) {
      std::string more = reader.Drain();
      std::lock_guard lock(gotMutex);
      got += more;
    }
  });
  const bool resumed = sendUntil("Access log writes go through again; ", 2000);
  reading = false;
  keepReading.join();
  ASSERT_TRUE(resumed) << daemon.Stdout();
  got += reader.Drain();
  std::istringstream in(got);
  int whole = 0;
  for (std::string line; std::getline(in, line); ++whole) {
    auto value = json::ReadExactly(line);
    ASSERT_TRUE(value && value->IsObject()) << "not a whole line: " << line;
  }
  EXPECT_GT(whole, 0);
  EXPECT_EQ(got.back(), '\n');

  // Stalled again, with lines still buffered at the stop.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client.RoundTrip(HealthWithId("late" + padding)));
  const auto stopped = Clock::now();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 1) << daemon.Stdout();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_NE(daemon.Stdout().find("Access log: its output did not take the last lines"),
            std::string::npos)
      << daemon.Stdout();
}

// The audit log and the daemon's own log on one standard output, read slowly through a pipe:
// every line that comes out is whole, either the one or the other.
TEST(AccessLogOutputBlackBoxTest, SharedStandardOutputKeepsEveryLineWhole) {
  TempDir dir;
  // Calls to an agent that is not there make the daemon log a line each, between the audit lines.
  const std::string noAgent = dir.File("no-agent.sock");
  const std::string secret = "shared-stdout-secret-0123456789abcdef";
  dir.Write("current", secret + "\n");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string call = Post(
      "/api/v1/rpc",
      "Authorization: Bearer " +
          SignToken(R"({"exp":)" + std::to_string(now + 3600) + R"(,"username":"u1"})", secret) +
          "\r\n",
      R"({"command":["config","show"]})");
  FifoReader reader(dir.File("stdout"));
  ASSERT_TRUE(reader.ok());
  Daemon::Env env = DaemonEnv(dir.path(), noAgent);
  env["VERDANE_PROXY_ACCESS_LOG"] = "stdout";
  env["VERDANE_PROXY_IO_THREADS"] = "2";
  env["VERDANE_PROXY_LOG_SAMPLING_INITIAL"] = "100000";
  Daemon daemon(env,
                {"/bin/sh", "-c", "exec \"$0\" >\"$1\"", VERDANE_PROXY_BINARY, dir.File("stdout")});

  // A slow reader: small reads with a pause between them keep the pipe full most of the time.
  std::string out;
  std::mutex outMutex;
  std::atomic<bool> reading{true};
  std::thread slowReader([&] {
    while (reading) {
      std::string more = reader.Drain();
      {
        std::lock_guard lock(outMutex);
        out += more;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto output = [&] {
    std::lock_guard lock(outMutex);
    return out;
  };
  unsigned short port = 0;
  const std::regex listening(R"(Listening on [^\n]*:(\d+)\n)");
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       port == 0 && Clock::now() < until;) {
    std::smatch match;
    const std::string text = output();
    if (std::regex_search(text, match, listening)) {
      port = static_cast<unsigned short>(std::stoi(match[1].str()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(port, 0) << output();

  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      RawHttpClient client(port);
      for (int i = 0; i < 500; ++i) {
        // Every fifth request is a call the daemon fails and logs a line of its own for.
        const std::string request =
            i % 5 == 4
                ? call
                : HealthWithId(std::to_string(c) + "-" + std::to_string(i) + std::string(300, 'w'));
        if (!client.RoundTrip(request)) return;
      }
    });
  }
  for (auto& client : clients) client.join();
  daemon.Signal(SIGTERM);
  const auto status = daemon.Wait();
  reading = false;
  slowReader.join();
  EXPECT_EQ(status, 0);
  const std::string text = output() + reader.Drain();

  const std::regex ownLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\t[A-Z]+\t.*)");
  std::istringstream in(text);
  int auditLines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{")) {
      auto value = json::ReadExactly(line);
      ASSERT_TRUE(value && value->IsObject()) << "cut or joined: " << line;
      ++auditLines;
    } else {
      EXPECT_TRUE(std::regex_match(line, ownLine)) << "cut or joined: " << line;
    }
  }
  EXPECT_EQ(auditLines, 4 * 500);
}

}  // namespace
}  // namespace verdane::testing
