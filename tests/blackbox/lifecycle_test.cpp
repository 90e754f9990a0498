// The daemon as an operator meets it: start, serve, signals, exit statuses, listener choice.

#include <signal.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <vector>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blackbox/daemon.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

namespace asio = boost::asio;

// The secrets in a directory of their own that does not exist yet: the daemon makes it.
Daemon::Env BaseEnv(const TempDir& dir) {
  return DaemonEnv(dir.File("secrets"), dir.File("agent.sock"));
}

unsigned short FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Whether systemd-socket-activate, started as `tool`, listens on `port`; false once it has given
// up (the port was taken).
bool ToolListensOn(Daemon& tool, unsigned short port) {
  const std::string listening = "Listening on 127.0.0.1:" + std::to_string(port) + " as 3.";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (tool.Stderr().find(listening) != std::string::npos) return true;
    if (tool.Wait(std::chrono::milliseconds(10))) return false;
  }
  return false;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket that collects state messages.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{10, 0};  // a bound for a slow machine, not a pause
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifyListener() { ::close(fd_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or "" when none came within the bound.
  std::string Next() {
    char buffer[512];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Health answers with its fixed 16 bytes; SIGTERM and SIGINT end serving cleanly with status 0.
TEST(LifecycleTest, ServesHealthAndShutsDownCleanlyOnSignals) {
  for (auto [signal, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    Daemon daemon(BaseEnv(dir));
    unsigned short port = daemon.WaitForPort();
    ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();

    RawHttpClient client(port);
    auto res = client.RoundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), "{\"status\":\"ok\"}\n");
    EXPECT_EQ((*res)[boost::beast::http::field::content_type], "application/json");

    daemon.Signal(signal);
    EXPECT_EQ(daemon.Wait(), 0);
    std::string out = daemon.Stdout();
    EXPECT_NE(out.find("starting verdane-agent-proxy version \"unknown\""), std::string::npos);
    EXPECT_NE(out.find(std::string("Signal ") + name + " received. Initiating graceful shutdown."),
              std::string::npos);
    EXPECT_NE(out.find("HTTP server shut down successfully."), std::string::npos);
    EXPECT_EQ(out.find("Exiting with status code"), std::string::npos);
  }
}

// Clients that have sent only part of a request header do not hold a graceful shutdown: it
// finishes with them open, and the exit status is 0.
TEST(LifecycleTest, PartialHeadersDoNotHoldShutdown) {
  TempDir dir;
  Daemon daemon(BaseEnv(dir));
  unsigned short port = daemon.WaitForPort();
  ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();
  RawHttpClient oneByte(port);
  oneByte.Send("G");
  RawHttpClient keptAlive(port);
  ASSERT_TRUE(keptAlive.RoundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  keptAlive.Send("GET /hea");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_NE(daemon.Stdout().find("HTTP server shut down successfully."), std::string::npos)
      << daemon.Stdout();
  EXPECT_TRUE(oneByte.ClosedByPeer());
  EXPECT_TRUE(keptAlive.ClosedByPeer());
}

// Nothing a client holds without a request in progress stalls a stop: SIGTERM to exit 0 within
// 500 ms (a bound for a loaded machine; the idle path takes some 10 ms, 50 ms more for a connection
// accepted just before that has sent nothing), whatever the client keeps open and never reads.
// Each held connection meets an end of stream, not a reset. The figures are printed.
TEST(LifecycleTest, HeldConnectionsWithoutARequestDoNotStallTheStop) {
  struct Row {
    const char* name;
    int keptAlive;        // idle keep-alive connections, each after one answered request
    bool silent;          // a connection that has sent nothing
    const char* partial;  // part of a header on a new connection
  };
  const Row rows[] = {
      {"nothing", 0, false, nullptr},
      {"1 idle keep-alive connection", 1, false, nullptr},
      {"50 idle keep-alive connections", 50, false, nullptr},
      {"a connection with nothing sent", 0, true, nullptr},
      {"a partial header", 0, false, "GET /hea"},
  };
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Daemon daemon(BaseEnv(dir));
    unsigned short port = daemon.WaitForPort();
    ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < row.keptAlive; ++i) {
      held.push_back(std::make_unique<RawHttpClient>(port));
      ASSERT_TRUE(held.back()->RoundTrip(health));
    }
    if (row.silent) held.push_back(std::make_unique<RawHttpClient>(port));
    if (row.partial != nullptr) {
      held.push_back(std::make_unique<RawHttpClient>(port));
      held.back()->Send(row.partial);
    }
    if (row.silent || row.partial != nullptr) {
      // Connections are accepted in order: once this one is answered, those are accepted too.
      held.push_back(std::make_unique<RawHttpClient>(port));
      ASSERT_TRUE(held.back()->RoundTrip(health));
    }

    const auto signalled = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    const auto status = daemon.Wait(std::chrono::seconds(15));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(status) << daemon.Stdout();
    EXPECT_EQ(*status, 0) << daemon.Stdout();
    EXPECT_LT(took, std::chrono::milliseconds(500)) << daemon.Stdout();
    std::printf("held at SIGTERM: %s: exit after %lld ms\n", row.name,
                static_cast<long long>(took.count()));
    for (auto& client : held) EXPECT_TRUE(client->EndedCleanly());
  }
}

// The threads a running process has.
int ThreadCount(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// VERDANE_PROXY_IO_THREADS sets how many threads serve: three more I/O threads than with one, and
// connections spread over them (one listener each on the shared port) are all served, then shut
// down together.
TEST(LifecycleTest, IoThreadsServeTogetherAndShutDownTogether) {
  TempDir dir;
  auto env = BaseEnv(dir);
  env["VERDANE_PROXY_IO_THREADS"] = "1";
  Daemon single(env);
  ASSERT_NE(single.WaitForPort(), 0) << single.Stdout() << single.Stderr();
  env["VERDANE_PROXY_IO_THREADS"] = "4";
  Daemon several(env);
  unsigned short port = several.WaitForPort();
  ASSERT_NE(port, 0) << several.Stdout() << several.Stderr();
  EXPECT_EQ(ThreadCount(several.pid()) - ThreadCount(single.pid()), 3);

  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port));
    auto res = clients.back()->RoundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  for (auto* daemon : {&single, &several}) {
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0);
    EXPECT_NE(daemon->Stdout().find("HTTP server shut down successfully."), std::string::npos);
  }
  for (auto& client : clients) EXPECT_TRUE(client->ClosedByPeer());
}

// A port that is taken ends serving with the listener's error, a clean shutdown and status 1.
TEST(LifecycleTest, PortInUseEndsWithStatusOne) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  TempDir dir;
  auto env = BaseEnv(dir);
  env["VERDANE_PROXY_PORT"] = std::to_string(taken.local_endpoint().port());
  Daemon daemon(env);
  EXPECT_EQ(daemon.Wait(), 1);
  std::string out = daemon.Stdout();
  EXPECT_NE(out.find("Server error: failed to create listener: "), std::string::npos) << out;
  EXPECT_NE(out.find(". Initiating graceful shutdown."), std::string::npos);
  EXPECT_NE(out.find("HTTP server shut down successfully."), std::string::npos);
  EXPECT_NE(out.find("Exiting with status code 1 due to errors encountered."), std::string::npos);
}

// Hosts are joined to the port with a single ":", so only a bracketed IPv6 literal listens.
TEST(LifecycleTest, IPv6HostMustBeBracketed) {
  TempDir dir;
  auto env = BaseEnv(dir);
  env["VERDANE_PROXY_HOST"] = "::1";
  Daemon bare(env);
  EXPECT_EQ(bare.Wait(), 1);
  EXPECT_NE(bare.Stdout().find("failed to create listener: "), std::string::npos);

  env["VERDANE_PROXY_HOST"] = "[::1]";
  Daemon bracketed(env);
  ASSERT_TRUE(bracketed.WaitForOutput("Listening on [::1]:")) << bracketed.Stdout();
  bracketed.Signal(SIGTERM);
  EXPECT_EQ(bracketed.Wait(), 0);
}

// A log output that cannot be opened stops startup with status 2 and names the output.
TEST(LifecycleTest, UnopenableLogOutputExitsWithStatusTwo) {
  TempDir dir;
  auto env = BaseEnv(dir);
  env["VERDANE_PROXY_LOG_FILE_PATHS"] = "stdout,";
  Daemon daemon(env);
  EXPECT_EQ(daemon.Wait(), 2);
  EXPECT_NE(daemon.Stderr().find("open sink \"\""), std::string::npos) << daemon.Stderr();
}

// A secret directory that cannot be created is fatal before any listener opens.
TEST(LifecycleTest, SecretStoreFailureIsFatal) {
  TempDir dir;
  dir.Write("file", "not a directory");
  auto env = BaseEnv(dir);
  env["VERDANE_PROXY_JWT_SECRET_PATH"] = dir.File("file/sub/current");
  Daemon daemon(env);
  EXPECT_EQ(daemon.Wait(), 1);
  std::string out = daemon.Stdout();
  EXPECT_NE(out.find("FATAL\tFailed to create secret manager: failed to create directory for "
                     "current secret: "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Listening on"), std::string::npos);
}

// Under socket activation the passed socket is served as it is; host and port are ignored. With
// NOTIFY_SOCKET set, the service manager hears READY=1 before the first request can be served
// and STOPPING=1 when a signal starts the shutdown, as a Type=notify unit needs.
TEST(LifecycleTest, ServesTheSocketHandedOverBySystemdAndReportsReadiness) {
  TempDir dir;
  NotifyListener notify(dir.File("notify"));
  ASSERT_TRUE(notify.bound());
  auto env = BaseEnv(dir);
  env["VERDANE_PROXY_PORT"] = "1";  // would fail if it were used
  env["NOTIFY_SOCKET"] = notify.path();
  // The port is found free here and bound by the service manager's tool later, so another
  // process may take it in between: the tool then fails to listen, and it is started again on
  // another port.
  unsigned short port = 0;
  std::optional<Daemon> activated;
  for (int attempt = 0; attempt < 5 && !activated; ++attempt) {
    port = FreePort();
    std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l",
                                     "127.0.0.1:" + std::to_string(port)};
    for (const auto& [key, value] : env) argv.push_back("-E" + key + "=" + value);
    argv.push_back(VERDANE_PROXY_BINARY);
    activated.emplace(env, argv);
    if (!ToolListensOn(*activated, port)) activated.reset();
  }
  ASSERT_TRUE(activated) << "the service manager's tool found no port to listen on";
  Daemon& daemon = *activated;

  std::optional<RawHttpClient::Response> res;
  for (int attempt = 0; attempt < 200 && !res; ++attempt) {
    try {
      RawHttpClient client(port);
      res = client.RoundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(res) << daemon.Stdout() << daemon.Stderr();
  EXPECT_EQ(res->body(), "{\"status\":\"ok\"}\n");
  // The activation socket queues the first connection, so only now is READY=1 sure to be sent.
  EXPECT_EQ(notify.Next(), "READY=1") << daemon.Stdout();
  std::string out = daemon.Stdout();
  EXPECT_NE(out.find("Using systemd socket activation"), std::string::npos) << out;
  EXPECT_NE(out.find("Listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(daemon.Wait(), 0);
}

// A descriptor 3 that is no stream socket is refused with the descriptor and its name.
TEST(LifecycleTest, RefusesAnActivationDescriptorThatIsNoSocket) {
  TempDir dir;
  auto env = BaseEnv(dir);
  env["LISTEN_FDS"] = "1";
  std::string script =
      "exec 3</dev/null; export LISTEN_PID=$$; exec " + std::string(VERDANE_PROXY_BINARY);
  Daemon daemon(env, {"/bin/sh", "-c", script});
  EXPECT_EQ(daemon.Wait(), 1);
  EXPECT_NE(daemon.Stdout().find("Server error: failed to get socket activation listener: failed "
                                 "to create file listener from fd 3 (unknown): "),
            std::string::npos)
      << daemon.Stdout();
}

}  // namespace
}  // namespace verdane::testing
