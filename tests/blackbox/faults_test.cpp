// Faults of the agent, the host and the clients, each against the running daemon: what it does,
// and that it goes on serving. docs/reliability.md lists them with the test of each.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/daemon.hpp"
#include "blackbox/requests.hpp"
#include "support/fake_agent.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

constexpr const char* kAgentError =
    R"({"status":"error","error":{"code":"AGENT_ERROR","message":"Failed to execute command"}})"
    "\n";
constexpr const char* kCall = R"({"command":["config","show"]})";

std::string Identity() {
  return R"({"username":"webuser1","site_path":"/home/webuser1/public_html"})";
}

// A daemon with its own secret files, talking to `agentSocket`.
class Rig {
 public:
  explicit Rig(std::string agentSocket, Daemon::Env extra = {}) {
    Rotate("first secret of the rig");
    Daemon::Env env = DaemonEnv(dir_.path(), agentSocket);
    env["VERDANE_PROXY_API_KEY"] = "fault-rig-api-key";
    for (auto& [key, value] : extra) env[key] = value;
    daemon_.emplace(env);
    port_ = daemon_->WaitForPort();
  }

  // Makes `secret` the current one and the current one the previous, writing the files in place
  // as an operator's editor would: the previous one first, so that a token signed with the
  // secret current before the call stays acceptable throughout.
  void Rotate(const std::string& secret) {
    if (!current_.empty()) Replace("old", current_);
    Replace("current", secret);
    current_ = secret;
  }

  std::string Token(const std::string& secret) const { return SignToken(Identity(), secret); }
  std::string Token() const { return Token(current_); }
  // A token of the current secret for another user.
  std::string TokenOf(const std::string& username) const {
    return SignToken(R"({"username":")" + username + R"(","site_path":"/home/)" + username + "\"}",
                     current_);
  }

  std::string RpcRequest(const std::string& token, const std::string& body = kCall) const {
    return Post("/api/v1/rpc", "Authorization: Bearer " + token + "\r\n", body);
  }

  std::optional<RawHttpClient::Response> Rpc(const std::string& body = kCall) const {
    RawHttpClient client(port_);
    return client.RoundTrip(RpcRequest(Token(), body));
  }

  bool Healthy() const {
    RawHttpClient client(port_);
    auto res = client.RoundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    return res && res->result_int() == 200;
  }

  unsigned short port() const { return port_; }
  Daemon& daemon() { return *daemon_; }

 private:
  void Replace(const std::string& name, const std::string& content) {
    dir_.Write(name, content + "\n");
  }

  TempDir dir_;
  std::string current_;
  std::optional<Daemon> daemon_;
  unsigned short port_ = 0;
};

// A gate the agent's rule waits at, so a test decides when replies go out.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the agent sends back, and what the caller then gets; after each fault the next call
// through a well-behaved agent is answered.
TEST(AgentFaultsTest, BrokenRepliesFailOnlyTheirOwnCall) {
  const std::string huge = "{\"a\":\"" + std::string(64u << 20, 'x') + "\"}\n";
  struct Case {
    const char* name;
    FakeAgent::Rule rule;
    int status;
    // Producing a 64 MiB reply keeps a sanitizer build on a busy machine silent for far longer
    // than a usual reply, before its first byte.
    std::chrono::milliseconds quietLimit = kReadLimit;
  } cases[] = {
      // The kernel closes a killed agent's sockets: a cut-off line followed by the end.
      {"killed mid-reply", FakeAgent::Raw(R"({"result":"suc)", /*closeAfter=*/true), 500},
      {"closes without a reply", FakeAgent::Raw("", /*closeAfter=*/true), 500},
      {"garbage line", FakeAgent::Raw("garbage\n"), 500},
      {"two values on one line", FakeAgent::Raw("{} {}\n"), 500},
      {"partial line, connection kept open", FakeAgent::Raw(R"({"a":)"), 0},
      {"64 MiB line", FakeAgent::Raw(huge), 200, std::chrono::minutes(2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent(c.rule);
    Rig rig(agent.SocketPath());
    ASSERT_NE(rig.port(), 0) << rig.daemon().Stdout();
    RawHttpClient client(rig.port(), c.quietLimit);
    client.Send(rig.RpcRequest(rig.Token()));
    if (c.status == 0) {
      // The agent holds the rest of its line: the call waits (for the 60-second exchange
      // deadline, which no setting shortens), others are served meanwhile, and a caller that
      // gives up leaves the daemon serving.
      ASSERT_TRUE(agent.WaitUntil([](const auto& s) { return s.TotalLines() == 1; }));
      agent.SetRule(FakeAgent::Answer(R"({"result":"success"})"));
      auto other = rig.Rpc();
      ASSERT_TRUE(other);
      EXPECT_EQ(other->result_int(), 200);
      continue;
    }
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 500) {
      EXPECT_EQ(res->body(), kAgentError);
    } else {
      EXPECT_EQ(res->body().size(), huge.size());
    }
    agent.SetRule(FakeAgent::Answer(R"({"result":"success"})"));
    auto next = rig.Rpc();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200) << next->body();
    EXPECT_TRUE(rig.Healthy());
  }
}

// An agent that ends connections lying idle in the daemon's pool (as an agent restart does):
// the next call is still answered.
TEST(AgentFaultsTest, CallAfterTheAgentEndedIdleConnectionsIsAnswered) {
  FakeAgent agent(FakeAgent::Answer(R"({"result":"success"})"));
  Rig rig(agent.SocketPath());
  ASSERT_NE(rig.port(), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto res = rig.Rpc();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200) << res->body();
    agent.DropConnections();
  }
  auto res = rig.Rpc();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200) << res->body();
}

// A missing agent socket, and a socket whose accept queue is full: the call fails at once with
// the 500 envelope and the daemon keeps serving.
TEST(AgentFaultsTest, UnreachableAgentFailsTheCallAtOnce) {
  TempDir dir;
  {
    Rig rig(dir.File("missing.sock"));
    ASSERT_NE(rig.port(), 0);
    auto res = rig.Rpc();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500);
    EXPECT_EQ(res->body(), kAgentError);
    EXPECT_TRUE(rig.Healthy());
  }
  // A listener that never accepts, its queue filled by connections of our own.
  const std::string path = dir.File("full.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) break;
  }
  {
    Rig rig(path);
    ASSERT_NE(rig.port(), 0);
    auto res = rig.Rpc();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500);
    EXPECT_EQ(res->body(), kAgentError);
    EXPECT_TRUE(rig.Healthy());
  }
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// Secrets rotated many times while callers keep calling: every token signed with the current or
// the previous secret is accepted, and every call is answered.
TEST(LoadFaultsTest, RotationUnderLoadRefusesNoTokenOfTheCurrentOrPreviousSecret) {
  FakeAgent agent(FakeAgent::Answer(R"({"result":"success"})"));
  Rig rig(agent.SocketPath());
  ASSERT_NE(rig.port(), 0);
  constexpr int kRotations = 8;
  constexpr int kCallers = 2;
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  for (int rotation = 1; rotation <= kRotations; ++rotation) {
    SCOPED_TRACE(rotation);
    // Tokens of the secret current before the rotation, in use all through it.
    const std::string before = rig.Token();
    std::atomic<bool> rotated{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        RawHttpClient client(rig.port());  // keep-alive: one connection, many calls
        for (int call = 0; call < 200 && (call < 5 || !rotated); ++call) {
          auto res = client.RoundTrip(rig.RpcRequest(before));
          if (res && res->result_int() == 200) {
            ++answered;
          } else {
            ++refused;
          }
        }
      });
    }
    rig.Rotate("secret number " + std::to_string(rotation));
    // The new secret is taken up once the daemon has seen the files change.
    bool taken = false;
    for (int attempt = 0; attempt < 500 && !taken; ++attempt) {
      RawHttpClient client(rig.port());
      auto res = client.RoundTrip(rig.RpcRequest(rig.Token()));
      taken = res && res->result_int() == 200;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rotated = true;
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(taken);
    // The previous secret is still accepted after the rotation.
    RawHttpClient client(rig.port());
    auto res = client.RoundTrip(rig.RpcRequest(before));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  EXPECT_EQ(refused, 0);
  EXPECT_GT(answered, kRotations * kCallers * 5 - 1);
}

// SIGTERM while calls are held at the agent: every one is answered, then the daemon exits with
// status 0.
TEST(LoadFaultsTest, SigtermUnderLoadAnswersEveryCallInFlight) {
  constexpr int kCalls = 16;
  Gate gate;
  FakeAgent agent([&gate](const std::string&) {
    gate.Pass();
    return FakeReply{"{\"result\":\"success\"}\n"};
  });
  Rig rig(agent.SocketPath());
  ASSERT_NE(rig.port(), 0);
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(rig.port()));
    clients.back()->Send(rig.RpcRequest(rig.Token()));
  }
  ASSERT_TRUE(agent.WaitUntil([](const auto& s) { return s.TotalLines() == kCalls; }));
  rig.daemon().Signal(SIGTERM);
  ASSERT_TRUE(rig.daemon().WaitForOutput("Initiating graceful shutdown."));
  gate.Open();
  for (auto& client : clients) {
    auto res = client->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  EXPECT_EQ(rig.daemon().Wait(), 0);
  EXPECT_NE(rig.daemon().Stdout().find("HTTP server shut down successfully."), std::string::npos);
}

// The value of the sample `name` in a scrape of the metrics listener on `port`, or -1.
long Scraped(unsigned short port, const std::string& name) {
  RawHttpClient client(port);
  auto res = client.RoundTrip("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  if (!res) return -1;
  const std::string& text = res->body();
  const std::string start = "\n" + name + " ";
  const auto at = text.find(start);
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + start.size()));
}

// Whether the sample `name` reaches `value` within `limit`.
bool ScrapedReaches(unsigned short port, const std::string& name, long value,
                    std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Scraped(port, name) == value) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A caller that hangs up once the agent has its line: the daemon still reads that reply before
// the connection goes back to the pool, so the next call over the same connection gets its own
// reply and never the one left behind for the caller who had gone. On one and on two I/O threads.
TEST(ClientFaultsTest, HungUpCallersReplyNeverReachesTheNextCaller) {
  constexpr const char* kIdle = "verdane_proxy_agent_connections_idle";
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string(threads) + " I/O threads");
    Gate gate;
    // The request line is itself an object, so echoing it makes a reply that names its caller.
    FakeAgent agent([&gate](const std::string& line) {
      if (line.find(R"("user":"slow")") != std::string::npos) gate.Pass();
      return FakeReply{line + "\n"};
    });
    Rig rig(agent.SocketPath(),
            {{"VERDANE_PROXY_IO_THREADS", threads}, {"VERDANE_PROXY_METRICS_ADDR", "127.0.0.1:0"}});
    ASSERT_NE(rig.port(), 0) << rig.daemon().Stdout();
    const unsigned short metrics = rig.daemon().WaitForPort("Serving metrics on ");
    ASSERT_NE(metrics, 0) << rig.daemon().Stdout();
    {
      RawHttpClient slow(rig.port());
      slow.Send(rig.RpcRequest(rig.TokenOf("slow")));
      ASSERT_TRUE(agent.WaitUntil([](const auto& s) { return s.TotalLines() == 1; }));
    }
    // The slow caller has hung up and the agent still holds its reply. A daemon that gave the
    // connection back on the hang-up, its reply unread, shows it idle within moments; the bound
    // only gives such a daemon the time to show it.
    EXPECT_FALSE(ScrapedReaches(metrics, kIdle, 1, std::chrono::seconds(2)))
        << "the connection went back to the pool before its reply was read";
    gate.Open();
    // Once the reply is read the connection is back in the pool, the only one there.
    ASSERT_TRUE(ScrapedReaches(metrics, kIdle, 1, std::chrono::seconds(20)));

    RawHttpClient quickClient(rig.port());
    auto quick = quickClient.RoundTrip(rig.RpcRequest(rig.TokenOf("quick")));
    ASSERT_TRUE(quick);
    // With metrics on the daemon also probes the agent's socket, on connections of their own
    // that carry no line.
    std::vector<std::vector<std::string>> calls;
    for (const auto& lines : agent.State().lines) {
      if (!lines.empty()) calls.push_back(lines);
    }
    ASSERT_EQ(calls.size(), 1u) << "the next call did not go over the slow caller's connection";
    ASSERT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(quick->result_int(), 200);
    EXPECT_EQ(quick->body(), calls[0][1] + "\n");
    EXPECT_EQ(quick->body().find(R"("user":"slow")"), std::string::npos) << quick->body();
  }
}

// SIGTERM while a call is held at an agent that never answers: the graceful shutdown runs out of
// its 10 seconds, and the daemon logs the shutdown error and the warning, runs its clean-ups,
// cuts the call and exits with status 1, all soon after the 10 seconds.
TEST(LoadFaultsTest, ShutdownOverrunByAHeldCallEndsWithStatusOne) {
  FakeAgent agent(FakeAgent::Silent());
  Rig rig(agent.SocketPath());
  ASSERT_NE(rig.port(), 0) << rig.daemon().Stdout();
  RawHttpClient held(rig.port(), std::chrono::seconds(30));
  held.Send(rig.RpcRequest(rig.Token()));
  ASSERT_TRUE(agent.WaitUntil([](const auto& s) { return s.TotalLines() == 1; }));

  const auto signalled = std::chrono::steady_clock::now();
  rig.daemon().Signal(SIGTERM);
  // Generous for a loaded machine; without the deadline the call would hold the daemon for the
  // exchange's 60 seconds.
  const auto status = rig.daemon().Wait(std::chrono::seconds(25));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << "still running 25 s after SIGTERM\n" << rig.daemon().Stdout();
  EXPECT_EQ(*status, 1) << rig.daemon().Stdout();
  // The deadline starts once the signal is taken, so the exit cannot come before it.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(20));

  const std::string out = rig.daemon().Stdout();
  const auto started = out.find("Signal terminated received. Initiating graceful shutdown.");
  const auto failed = out.find("HTTP server shutdown error: context deadline exceeded");
  const auto warned = out.find("Exiting with status code 1 due to errors encountered.");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  // The warning is written out by the clean-ups' flush of the logs, the last thing before exit.
  ASSERT_NE(warned, std::string::npos) << out;
  EXPECT_LT(started, failed);
  EXPECT_LT(failed, warned);
  EXPECT_EQ(out.find("HTTP server shut down successfully."), std::string::npos) << out;
  // The held call is cut, unanswered, and so is the agent connection it was using.
  EXPECT_FALSE(held.Read());
  EXPECT_TRUE(agent.WaitUntil([](const auto& s) { return s.closedByPeer == 1; }));
}

// A keep-alive connection held open on a bare descriptor.
class HeldConnection {
 public:
  HeldConnection() = default;
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }

  // Sends a health request and reads its whole reply (header block and body).
  bool HealthAnswered() {
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::string reply;
    char chunk[1024];
    for (;;) {
      const auto end = reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto length = reply.find("Content-Length: ");
        if (length == std::string::npos) return false;
        const std::size_t body = std::stoul(reply.substr(length + 16));
        if (reply.size() >= end + 4 + body) return reply.starts_with("HTTP/1.1 200 ");
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Many idle keep-alive connections (10,000, or as many as the descriptor limit allows) cost the
// callers who are served meanwhile nothing, and stay usable.
TEST(LoadFaultsTest, TenThousandIdleKeepAliveConnections) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // the daemon inherits it
  // Both ends live on this machine: this process holds one side, the daemon the other.
  const int idle = static_cast<int>(std::min<rlim_t>(10000, (limit.rlim_cur - 200)));
  if (idle < 10000) std::printf("scaled to %d idle connections by RLIMIT_NOFILE\n", idle);

  FakeAgent agent(FakeAgent::Answer(R"({"result":"success"})"));
  Rig rig(agent.SocketPath());
  ASSERT_NE(rig.port(), 0);
  // Plain descriptors: a test client with an event loop of its own would cost three each.
  std::vector<HeldConnection> held(idle);
  for (int i = 0; i < idle; ++i) {
    ASSERT_TRUE(held[i].Open(rig.port())) << i;
    // Every hundredth first makes a request, so both kinds of idle connection are there.
    if (i % 100 == 0) {
      ASSERT_TRUE(held[i].HealthAnswered()) << i;
    }
  }
  for (int call = 0; call < 50; ++call) {
    auto res = rig.Rpc();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  for (int i = 0; i < idle; i += idle / 20) EXPECT_TRUE(held[i].HealthAnswered()) << i;
}

// A caller that never reads its (large) reply holds only its own connection.
TEST(ClientFaultsTest, ReaderThatNeverReadsDoesNotSlowOthers) {
  const std::string big = "{\"a\":\"" + std::string(8u << 20, 'x') + "\"}\n";
  FakeAgent agent(FakeAgent::Raw(big));
  Rig rig(agent.SocketPath());
  ASSERT_NE(rig.port(), 0);
  RawHttpClient stuck(rig.port());
  stuck.Send(rig.RpcRequest(rig.Token()));
  ASSERT_TRUE(agent.WaitUntil([](const auto& s) { return s.TotalLines() == 1; }));
  agent.SetRule(FakeAgent::Answer(R"({"result":"success"})"));
  for (int call = 0; call < 20; ++call) {
    auto res = rig.Rpc();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  EXPECT_TRUE(rig.Healthy());
}

// Out of descriptors (EMFILE): connections beyond the limit wait in the listen queue, and are
// served once descriptors are free again.
TEST(HostFaultsTest, ConnectionsBeyondTheDescriptorLimitWaitAndAreServed) {
  FakeAgent agent(FakeAgent::Answer(R"({"result":"success"})"));
  // One I/O thread, so one listener whose queue is accepted in connection order: the clients are
  // read in that order, and each one closed frees the descriptor the next one waits for. With a
  // listener per thread the kernel spreads the clients over the queues, a later client can be
  // accepted first, and an answered client still open can hold the descriptor an earlier one needs.
  Rig rig(agent.SocketPath(), {{"VERDANE_PROXY_IO_THREADS", "1"}});
  ASSERT_NE(rig.port(), 0);
  ASSERT_TRUE(rig.Healthy());
  int open = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(rig.daemon().pid()) + "/fd")) {
    (void)entry;
    ++open;
  }
  rlimit limit{static_cast<rlim_t>(open + 4), static_cast<rlim_t>(open + 4)};
  ASSERT_EQ(::prlimit(rig.daemon().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  constexpr int kClients = 12;
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(rig.port()));
    clients.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Each answer frees a descriptor (its client hangs up), which lets the next one in.
  for (int i = 0; i < kClients; ++i) {
    auto res = clients[i]->Read();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->result_int(), 200);
    clients[i].reset();
  }
  auto res = rig.Rpc();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
}

// Log output that cannot be written (a full device): calls are still answered, the process
// lives, and it still shuts down cleanly.
TEST(HostFaultsTest, UnwritableLogOutputStopsNeitherCallsNorShutdown) {
  FakeAgent agent(FakeAgent::Answer(R"({"result":"success"})"));
  Rig rig(agent.SocketPath(),
          {{"VERDANE_PROXY_LOG_FILE_PATHS", "stdout,/dev/full"}, {"DEBUG", "true"}});
  ASSERT_NE(rig.port(), 0) << rig.daemon().Stdout() << rig.daemon().Stderr();
  for (int call = 0; call < 20; ++call) {
    auto res = rig.Rpc();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  rig.daemon().Signal(SIGTERM);
  EXPECT_EQ(rig.daemon().Wait(), 0);
}

}  // namespace
}  // namespace verdane::testing
