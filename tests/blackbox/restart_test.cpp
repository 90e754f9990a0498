// Restarts of the daemon behind a listening socket this process holds, as a service manager holds
// it under socket activation, while clients keep sending. Between two daemons the held socket's
// queue keeps taking connections, so none is refused; every request sent whole before the daemon
// was told to stop is answered, by it or by the next one; a request sent on a kept-alive
// connection after that may meet an end of stream without a byte of reply (its client then sends
// it again on a new connection), and nothing ever meets a reset or a reply cut short.
//
// The clients have the habits of real ones: some keep one connection alive and use it at once,
// some pool several and leave each unread while it is idle (the old daemon ends those at once, and
// their next use meets an end of stream), some open a new connection for each request, and some
// of those send only a moment (3 ms) after connecting. A new connection's first request is never
// lost: not on one opened after SIGTERM (the old daemon accepts no more, or serves it), nor on one
// opened before and sent after, unless its client sent later than the daemon's stated grace for a
// first request (50 ms from the accept); those are counted apart.
//
// VERDANE_RESTARTS sets the number of restarts (3 by default); the figures are printed.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/daemon.hpp"
#include "blackbox/requests.hpp"
#include "support/fake_agent.hpp"

namespace verdane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSecret = "restart-test-current-secret-0123456789";
constexpr const char* kCall = R"({"command":["config","show"]})";
constexpr const char* kHealthReply = "{\"status\":\"ok\"}\n";
constexpr const char* kRpcReply = "{\"result\":\"success\"}\n";
// How long a client waits for the next bytes: a request queued across a restart waits for the old
// daemon's shutdown and the new one's start, under a sanitizer on a loaded machine.
constexpr milliseconds kQuietLimit{30000};
// The graceful shutdown's bound, and as much again for the next daemon to start.
constexpr milliseconds kRestartBound{20000};
// How long after its accept the daemon still waits for a new connection's first request once it
// is stopping. A client whose first send ended this long after its connect returned may find the
// connection ended; the accept comes after the connect's handshake, so one that sent sooner may
// not.
constexpr milliseconds kFirstRequestGrace{50};

int Restarts() {
  const char* text = std::getenv("VERDANE_RESTARTS");
  const int count = text == nullptr ? 0 : std::atoi(text);
  return count > 0 ? count : 3;
}

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

// The listening socket, held here for the daemons' whole succession.
class HeldListener {
 public:
  HeldListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;

  int fd() const { return fd_; }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The succession of daemons as the clients see it. A send and the reading of the phase happen
// under the shared lock, a SIGTERM and the count it raises under the exclusive one: whether a
// request was sent whole before a daemon was told to stop is then known, not guessed.
class Phase {
 public:
  struct Seen {
    int stops = 0;         // SIGTERMs sent so far
    bool running = false;  // the daemon started after the last of them is running
  };

  template <class Step>
  Seen Under(Step step) {
    std::shared_lock lock(mutex_);
    step();
    return {stops_, running_};
  }

  void Stop(const Daemon& daemon) {
    std::unique_lock lock(mutex_);
    daemon.Signal(SIGTERM);
    ++stops_;
    running_ = false;
  }

  void Started() {
    std::unique_lock lock(mutex_);
    running_ = true;
  }

 private:
  std::shared_mutex mutex_;
  int stops_ = 0;
  bool running_ = false;
};

// How a request ended, seen from the client.
struct Reply {
  enum Kind { kAnswer, kCleanClose, kReset, kCut, kSilent, kSendFailed, kRefused };
  Kind kind = kCut;
  int status = 0;
  std::string body;
  bool close = false;  // "Connection: close"
  std::string detail;
};

int Connect(unsigned short port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes, std::string& error) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads one reply, telling apart an end of stream before any byte (the clean close a client may
// retry after), a reset, and a reply cut short. The daemon's replies all carry a length.
Reply ReadReply(int fd) {
  std::string got;
  for (;;) {
    const std::size_t headerEnd = got.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      const std::string header = Lower(got.substr(0, headerEnd + 2));
      const std::size_t length = header.find("\r\ncontent-length:");
      if (got.compare(0, 9, "HTTP/1.1 ") != 0 || length == std::string::npos) {
        return {Reply::kCut, 0, "", false, "malformed reply: " + got};
      }
      const std::size_t bodyBytes = std::stoul(header.substr(length + 17));
      if (got.size() >= headerEnd + 4 + bodyBytes) {
        if (got.size() > headerEnd + 4 + bodyBytes) {
          return {Reply::kCut, 0, "", false, "bytes beyond the reply: " + got};
        }
        return {Reply::kAnswer, std::stoi(got.substr(9, 3)), got.substr(headerEnd + 4),
                header.find("\r\nconnection: close\r\n") != std::string::npos, ""};
      }
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kQuietLimit.count())) == 0) {
      return {Reply::kSilent, 0, "", false, "no reply after " + got};
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {
          errno == ECONNRESET ? Reply::kReset : Reply::kCut, 0, "", false,
          std::string(std::strerror(errno)) + " after " + std::to_string(got.size()) + " bytes"};
    }
    if (n == 0) {
      if (got.empty()) return {Reply::kCleanClose, 0, "", false, ""};
      return {Reply::kCut, 0, "", false, "end of stream after " + got};
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// One connection and the phase it was opened in.
struct Link {
  int fd = -1;
  Phase::Seen opened;
  Clock::time_point connected;  // when the connect began
  bool used = false;            // a request has been sent on it

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    used = false;
  }
};

struct Request {
  std::string bytes;
  const char* reply;
};

Request Health() {
  return {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", kHealthReply};
}

Request Rpc() {
  const std::string token =
      SignToken(R"({"username":"webuser1","site_path":"/home/webuser1/public_html"})", kSecret);
  return {Post("/api/v1/rpc", "Authorization: Bearer " + token + "\r\n", kCall), kRpcReply};
}

std::string Describe(const Reply& reply) {
  static constexpr const char* kNames[] = {"answer",   "clean close", "reset",  "cut short",
                                           "no reply", "send failed", "refused"};
  std::string text = kNames[reply.kind];
  if (reply.kind == Reply::kAnswer) text += " " + std::to_string(reply.status) + " " + reply.body;
  if (!reply.detail.empty()) text += ": " + reply.detail;
  return text;
}

// What the clients and the probes found, and the figures.
class Tally {
 public:
  void Fail(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (failures_.size() < 20) failures_.push_back(what);
    ++failureCount_;
  }

  void Answered(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    ++answered_;
    if (watchFrom_ && at >= *watchFrom_ && !firstAfter_) firstAfter_ = at;
    changed_.notify_all();
  }

  void Retried() {
    std::lock_guard lock(mutex_);
    ++retries_;
  }

  // The first request of a new connection that was opened after a SIGTERM, or opened before one
  // and sent after it: answered or not.
  enum FreshCase { kOpenedAfterStop, kSentAfterStop };
  void Fresh(FreshCase which, bool answered) {
    std::lock_guard lock(mutex_);
    ++(answered ? freshAnswered_ : freshLost_)[which];
  }
  // A new connection ended unanswered whose client sent its first request after the grace.
  void SentAfterTheGrace() {
    std::lock_guard lock(mutex_);
    ++sentAfterTheGrace_;
  }

  void Gap(Clock::duration gap) {
    std::lock_guard lock(mutex_);
    longestGap_ = std::max(longestGap_, gap);
  }

  // Waits until `more` answers have come after this call.
  bool WaitForAnswers(long more) {
    std::unique_lock lock(mutex_);
    const long target = answered_ + more;
    return changed_.wait_for(lock, kRestartBound, [&] { return answered_ >= target; });
  }

  // The first answer that completes at `from` or later, waited for.
  std::optional<Clock::time_point> FirstAnswerFrom(Clock::time_point from) {
    std::unique_lock lock(mutex_);
    watchFrom_ = from;
    firstAfter_.reset();
    changed_.wait_for(lock, kRestartBound, [&] { return firstAfter_.has_value(); });
    auto first = firstAfter_;
    watchFrom_.reset();
    return first;
  }

  std::vector<std::string> Failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  long answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  long retries() const {
    std::lock_guard lock(mutex_);
    return retries_;
  }
  long freshAnswered(FreshCase which) const {
    std::lock_guard lock(mutex_);
    return freshAnswered_[which];
  }
  long freshLost(FreshCase which) const {
    std::lock_guard lock(mutex_);
    return freshLost_[which];
  }
  long sentAfterTheGrace() const {
    std::lock_guard lock(mutex_);
    return sentAfterTheGrace_;
  }
  Clock::duration longestGap() const {
    std::lock_guard lock(mutex_);
    return longestGap_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> failures_;
  long failureCount_ = 0;
  long answered_ = 0;
  long retries_ = 0;
  long freshAnswered_[2] = {};
  long freshLost_[2] = {};
  long sentAfterTheGrace_ = 0;
  Clock::duration longestGap_{};
  std::optional<Clock::time_point> watchFrom_;
  std::optional<Clock::time_point> firstAfter_;
};

// How a client uses its connections.
enum class Habit {
  kKeepAlive,  // one connection, kept alive, the next request sent at once
  kPool,       // three kept-alive connections used in turn, each left unread while idle
  kFresh,      // a new connection for each request, sent at once
  kLateFresh,  // a new connection for each request, sent 3 ms after the connect
};

// Sends one request until it is answered: again on a new connection after a clean close, which
// is allowed only for a request the daemon that closed was not yet told to stop before it was
// sent whole, and on a new connection only when its client sent it after the grace. Anything else
// ends the client with a failure.
bool Exchange(unsigned short port, Phase& phase, Tally& tally, Link& link, const Request& request,
              Habit habit) {
  const bool keepAlive = habit == Habit::kKeepAlive || habit == Habit::kPool;
  for (;;) {
    if (link.fd < 0) {
      std::string error;
      // Taken before the connect: the accept comes after it, so a delay from here to the send is
      // never shorter than the one the daemon's grace counts, however this thread is scheduled.
      link.connected = Clock::now();
      link.opened = phase.Under([&] { link.fd = Connect(port, error); });
      if (link.fd < 0) {
        tally.Fail("connection refused: " + error);
        return false;
      }
      if (habit == Habit::kLateFresh) std::this_thread::sleep_for(milliseconds(3));
    }
    const bool fresh = !link.used;
    link.used = true;
    std::string sendError;
    bool sent = false;
    const Phase::Seen at = phase.Under([&] { sent = SendAll(link.fd, request.bytes, sendError); });
    const auto sentAt = Clock::now();
    // Sent whole on a connection of a running daemon before that daemon was told to stop.
    const bool owed = sent && link.opened.running && at.stops == link.opened.stops;
    Reply reply = sent ? ReadReply(link.fd) : Reply{Reply::kSendFailed, 0, "", false, sendError};
    const bool answered =
        reply.kind == Reply::kAnswer && reply.status == 200 && reply.body == request.reply;
    // The first request of a connection opened while a daemon was stopping, or opened before
    // and sent after the SIGTERM.
    std::optional<Tally::FreshCase> freshCase;
    if (fresh && sent && !link.opened.running) freshCase = Tally::kOpenedAfterStop;
    if (fresh && sent && link.opened.running && at.stops > link.opened.stops) {
      freshCase = Tally::kSentAfterStop;
    }
    if (reply.kind == Reply::kCleanClose && !owed) {
      link.Close();
      if (freshCase && sentAt - link.connected >= kFirstRequestGrace) {
        tally.SentAfterTheGrace();
        continue;
      }
      if (!freshCase) {
        tally.Retried();
        continue;
      }
    }
    if (freshCase) tally.Fresh(*freshCase, answered);
    if (!answered) {
      tally.Fail(std::string(owed ? "request sent before the stop" : "request") + " on a " +
                 (fresh ? "new" : "kept-alive") + " connection" +
                 (freshCase == Tally::kOpenedAfterStop ? " opened after the stop"
                  : freshCase == Tally::kSentAfterStop ? " opened before the stop"
                                                       : "") +
                 ": " + Describe(reply));
      link.Close();
      return false;
    }
    tally.Answered(Clock::now());
    if (reply.close || !keepAlive) link.Close();
    return true;
  }
}

void Client(unsigned short port, Phase& phase, Tally& tally, const std::atomic<bool>& stop,
            Habit habit) {
  const Request requests[] = {Health(), Rpc()};
  Link links[3];
  const std::size_t linkCount = habit == Habit::kPool ? 3 : 1;
  auto last = Clock::now();
  for (std::size_t i = 0; !stop; ++i) {
    if (!Exchange(port, phase, tally, links[i % linkCount], requests[i % 2], habit)) break;
    const auto now = Clock::now();
    tally.Gap(now - last);
    last = now;
  }
  for (Link& link : links) link.Close();
}

// Whether the process has stopped (SIGSTOP), from its state in /proc.
bool Stopped(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

bool WaitUntilStopped(pid_t pid) {
  const auto end = Clock::now() + kRestartBound;
  while (Clock::now() < end) {
    if (Stopped(pid)) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// The clients, stopped and joined however the test ends.
class Clients {
 public:
  Clients(unsigned short port, Phase& phase, Tally& tally) {
    for (Habit habit : {Habit::kKeepAlive, Habit::kPool, Habit::kPool, Habit::kFresh,
                        Habit::kLateFresh, Habit::kLateFresh}) {
      threads_.emplace_back(Client, port, std::ref(phase), std::ref(tally), std::cref(stop_),
                            habit);
    }
  }
  ~Clients() { Join(); }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // Each finishes the request it is sending.
  void Join() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class RestartTest : public ::testing::Test {
 protected:
  RestartTest() : agent_(FakeAgent::Answer(R"({"result":"success"})")) {
    dir_.Write("current", std::string(kSecret) + "\n");
  }

  std::unique_ptr<Daemon> Start() {
    Daemon::Env env = DaemonEnv(dir_.path(), agent_.SocketPath());
    env["LISTEN_FDS"] = "1";
    const std::string script = "export LISTEN_PID=$$; exec " + std::string(VERDANE_PROXY_BINARY);
    return std::make_unique<Daemon>(env, std::vector<std::string>{"/bin/sh", "-c", script},
                                    held_.fd());
  }

  TempDir dir_;
  FakeAgent agent_;
  HeldListener held_;
};

// Each restart also has requests whose bytes reach the daemon while it is stopped (SIGSTOP), and
// then SIGTERM: a whole request on a fresh connection and one on an idle kept-alive connection,
// both owed an answer, and an idle kept-alive connection that must see an end of stream. On
// resuming, the daemon finds the request bytes and the shutdown together, in either order.
TEST_F(RestartTest, RestartsUnderLoadLoseNoRequest) {
  ASSERT_NE(held_.port(), 0) << std::strerror(errno);
  const unsigned short port = held_.port();
  const int restarts = Restarts();
  Phase phase;
  Tally tally;

  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput("Using systemd socket activation")) << daemon->Stdout();
  phase.Started();
  Clients clients(port, phase, tally);

  std::vector<long> firstAnswer;
  std::vector<long> exited;
  for (int round = 0; round < restarts && tally.Failures().empty(); ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    ASSERT_TRUE(tally.WaitForAnswers(8)) << daemon->Stdout() << daemon->Stderr();
    // Idle kept-alive connections, each with one request answered.
    Link idle;
    Link nextOnIdle;
    for (Link* link : {&idle, &nextOnIdle}) {
      std::string error;
      link->opened = phase.Under([&] { link->fd = Connect(port, error); });
      ASSERT_GE(link->fd, 0) << error;
      ASSERT_TRUE(SendAll(link->fd, Health().bytes, error)) << error;
      const Reply reply = ReadReply(link->fd);
      ASSERT_EQ(reply.kind, Reply::kAnswer) << Describe(reply);
      ASSERT_FALSE(reply.close);
    }

    daemon->Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(daemon->pid()));
    std::string error;
    Link fresh;
    fresh.fd = Connect(port, error);
    ASSERT_GE(fresh.fd, 0) << error;
    ASSERT_TRUE(SendAll(fresh.fd, Rpc().bytes, error)) << error;
    ASSERT_TRUE(SendAll(nextOnIdle.fd, Rpc().bytes, error)) << error;
    const auto stopAt = Clock::now();
    phase.Stop(*daemon);
    daemon->Signal(SIGCONT);
    // Answered by this daemon or, still queued, by the next one, which starts only once this one
    // has exited: read meanwhile.
    auto freshReply = std::async(std::launch::async, [&fresh] {
      Reply reply = ReadReply(fresh.fd);
      fresh.Close();
      return reply;
    });

    // Answered before the shutdown began (kept alive, then ended as an idle connection) or after
    // (closing).
    Reply reply = ReadReply(nextOnIdle.fd);
    EXPECT_TRUE(reply.kind == Reply::kAnswer && reply.body == kRpcReply)
        << "the request on the idle kept-alive connection: " << Describe(reply);
    if (!reply.close) {
      reply = ReadReply(nextOnIdle.fd);
      EXPECT_EQ(reply.kind, Reply::kCleanClose)
          << "the kept-alive connection after its reply: " << Describe(reply);
    }
    nextOnIdle.Close();
    reply = ReadReply(idle.fd);
    EXPECT_EQ(reply.kind, Reply::kCleanClose)
        << "the idle kept-alive connection: " << Describe(reply);
    idle.Close();

    const auto status = daemon->Wait(kRestartBound);
    exited.push_back(Millis(Clock::now() - stopAt));
    ASSERT_TRUE(status) << daemon->Stdout();
    EXPECT_EQ(*status, 0) << daemon->Stdout() << daemon->Stderr();
    EXPECT_NE(daemon->Stdout().find("HTTP server shut down successfully."), std::string::npos)
        << daemon->Stdout();
    daemon = Start();
    const auto startedAt = Clock::now();
    phase.Started();

    reply = freshReply.get();
    EXPECT_TRUE(reply.kind == Reply::kAnswer && reply.body == kRpcReply)
        << "the request on the fresh connection: " << Describe(reply);
    const auto first = tally.FirstAnswerFrom(startedAt);
    ASSERT_TRUE(first) << "no answer from the new daemon\n" << daemon->Stdout() << daemon->Stderr();
    firstAnswer.push_back(Millis(*first - stopAt));
    EXPECT_LT(*first - stopAt, kRestartBound);
  }
  EXPECT_TRUE(tally.WaitForAnswers(8)) << daemon->Stdout() << daemon->Stderr();
  clients.Join();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(kRestartBound), 0) << daemon->Stdout() << daemon->Stderr();

  for (const auto& failure : tally.Failures()) ADD_FAILURE() << failure;
  EXPECT_EQ(tally.freshLost(Tally::kOpenedAfterStop), 0);
  EXPECT_EQ(tally.freshLost(Tally::kSentAfterStop), 0);
  std::sort(firstAnswer.begin(), firstAnswer.end());
  std::sort(exited.begin(), exited.end());
  std::printf(
      "restarts: %zu, requests answered: %ld, retries after a clean close: %ld, longest gap: %ld "
      "ms, SIGTERM to the old daemon's exit: median %ld ms, longest %ld ms, SIGTERM to first "
      "answer of the new daemon: median %ld ms, longest %ld ms\n"
      "new connections opened after a SIGTERM: %ld answered, %ld ended unanswered; opened before "
      "and sent after: %ld answered, %ld ended unanswered; sent after the grace: %ld\n",
      firstAnswer.size(), tally.answered(), tally.retries(), Millis(tally.longestGap()),
      exited.empty() ? 0 : exited[exited.size() / 2], exited.empty() ? 0 : exited.back(),
      firstAnswer.empty() ? 0 : firstAnswer[firstAnswer.size() / 2],
      firstAnswer.empty() ? 0 : firstAnswer.back(), tally.freshAnswered(Tally::kOpenedAfterStop),
      tally.freshLost(Tally::kOpenedAfterStop), tally.freshAnswered(Tally::kSentAfterStop),
      tally.freshLost(Tally::kSentAfterStop), tally.sentAfterTheGrace());
}

}  // namespace
}  // namespace verdane::testing
