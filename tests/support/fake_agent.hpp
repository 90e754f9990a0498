#pragma once

// A stand-in for the agent on a real UNIX socket, for tests: it records what it receives and
// answers by a scriptable rule. It runs on its own threads (one accepting, one per connection),
// so a rule may block, for instance to hold replies until several connections are open.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace verdane::testing {

// What the fake agent does after one received line.
struct FakeReply {
  std::string bytes;        // sent exactly as given; include the line feed(s) yourself
  bool closeAfter = false;  // end the connection after sending
};

class FakeAgent {
 public:
  // Called with each received line (without its line feed) on that connection's thread.
  using Rule = std::function<FakeReply(const std::string& line)>;

  // What the agent has seen so far.
  struct Snapshot {
    int accepted = 0;      // connections accepted
    int closedByPeer = 0;  // connections the other side ended (end of stream seen)
    std::vector<std::vector<std::string>> lines;  // per accepted connection, in arrival order
    int TotalLines() const;
  };

  // Answers every line with `line` plus a line feed.
  static Rule Answer(std::string line);
  // Sends `bytes` as they are, then ends the connection when `closeAfter`.
  static Rule Raw(std::string bytes, bool closeAfter = false);
  // Never answers.
  static Rule Silent();

  // Listens on a fresh socket under /tmp, or on `socketPath` when one is given.
  explicit FakeAgent(Rule rule = Answer("{}"), std::string socketPath = "");
  ~FakeAgent();

  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& SocketPath() const { return socketPath_; }
  void SetRule(Rule rule);
  Snapshot State() const;

  // Waits (at most `limit`) until `done` holds for the state; returns whether it did.
  bool WaitUntil(const std::function<bool(const Snapshot&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Ends every open connection from the agent's side, as an agent restart would.
  void DropConnections();

 private:
  struct Connection {
    int fd = -1;
    bool endedByAgent = false;
  };

  void AcceptLoop();
  void Serve(int index);

  std::string tempDir_;
  std::string socketPath_;
  int listenFd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Rule rule_;
  bool stopping_ = false;
  std::vector<Connection> connections_;
  Snapshot state_;
  std::vector<std::thread> threads_;  // joined only by the destructor
  std::thread acceptor_;
};

}  // namespace verdane::testing
