// The kernel's share of a request. This server makes, for each of the daemon's three endpoints,
// the system calls the daemon makes (read the request; for an RPC, write one line to the agent
// and read its reply; write the response), on one epoll instance per thread with a listener of
// its own, and does no other work. Measured beside the daemon under the same load, it shows what
// the daemon costs beyond the work the kernel does for it. `--work-us` adds that many
// microseconds of busy time per request, to show how a request's cost grows with the time spent
// in user space (a busier thread is preempted more often by the processes it wakes).
//
//   floor-server AGENT_SOCKET [--threads N] [--port P] [--work-us U]
//
// Prints "Listening on 127.0.0.1:PORT" once it accepts connections. A benchmark tool: requests
// are told apart by their first line only, and every RPC sends the agent the same line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string agentSocket;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  int port = 0;
  std::chrono::nanoseconds work{0};
};

constexpr std::string_view kAgentLine =
    "{\"command\":[\"config\",\"show\"],\"params\":{\"a\":1,\"user\":\"benchuser\"}}\n";
constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}\n";
// As long as the daemon's answer to the benchmark's token request.
constexpr std::string_view kTokenBody =
    "{\"token\":\"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3OTk5OTk5OTksInVzZXJuYW1lIjoiYmVu"
    "Y2h1c2VyIiwic2l0ZV9wYXRoIjoiL2hvbWUvYmVuY2h1c2VyL3B1YmxpY19odG1sIn0.0123456789abcdefghijklmn"
    "opqrstuvwxyzABCDEFG\"}";

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void Spin(std::chrono::nanoseconds work) {
  if (work.count() == 0) return;
  const auto until = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < until) {
  }
}

std::size_t ContentLength(std::string_view header) {
  // Enough for the requests a load generator sends: one Content-Length field, any letter case.
  for (std::size_t at = header.find("\r\n"); at != std::string_view::npos;
       at = header.find("\r\n", at + 2)) {
    std::string_view line = header.substr(at + 2);
    line = line.substr(0, line.find("\r\n"));
    constexpr std::string_view kName = "content-length:";
    if (line.size() <= kName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kName.size() && same; ++i) {
      same = (line[i] | 0x20) == kName[i];
    }
    if (!same) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    return length;
  }
  return 0;
}

class Worker {
 public:
  Worker(int listener, const Options& options) : listener_(listener), options_(options) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die("epoll_create1");
    Watch(listener_, nullptr);
  }

  void Run() {
    epoll_event events[128];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 128, -1);
      if (n < 0 && errno != EINTR) Die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const auto tag = reinterpret_cast<std::uintptr_t>(events[i].data.ptr);
        auto* conn = reinterpret_cast<Connection*>(tag & ~std::uintptr_t{1});
        if (tag == 0) {
          Accept();
        } else if (conn->client < 0) {
          continue;  // closed by an earlier event of this batch
        } else if ((tag & 1) != 0) {
          FromAgent(conn);
        } else {
          FromClient(conn);
        }
      }
      // Freed only now: a later event of the same batch may still name a closed connection.
      for (Connection* conn : closed_) delete conn;
      closed_.clear();
    }
  }

 private:
  struct Connection {
    int client = -1;
    int agent = -1;
    std::string in;
    std::string reply;
    bool awaitingAgent = false;
  };

  void Watch(int fd, void* tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) Die("epoll_ctl");
  }

  void Accept() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* conn = new Connection;
    conn->client = fd;
    Watch(fd, conn);
  }

  void Close(Connection* conn) {
    close(conn->client);
    if (conn->agent >= 0) close(conn->agent);
    conn->client = conn->agent = -1;
    closed_.push_back(conn);
  }

  // Appends what `fd` holds to `into`; false when nothing came, the connection then closed if its
  // peer ended it or it failed.
  bool Receive(Connection* conn, int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || errno != EAGAIN) Close(conn);
    return false;
  }

  void FromClient(Connection* conn) {
    if (!Receive(conn, conn->client, conn->in)) return;
    if (!conn->awaitingAgent && !Serve(conn)) Close(conn);
  }

  void FromAgent(Connection* conn) {
    if (!Receive(conn, conn->agent, conn->reply)) return;
    const auto feed = conn->reply.find('\n');
    if (feed == std::string::npos) return;
    Spin(options_.work / 2);
    conn->awaitingAgent = false;
    const bool sent = Respond(conn, std::string_view(conn->reply).substr(0, feed + 1));
    conn->reply.erase(0, feed + 1);
    if (!sent || !Serve(conn)) Close(conn);
  }

  // Answers the complete requests waiting in the connection's buffer, up to the first RPC.
  bool Serve(Connection* conn) {
    for (;;) {
      const auto end = conn->in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      const std::size_t size = end + 4 + ContentLength(std::string_view(conn->in).substr(0, end));
      if (conn->in.size() < size) return true;
      const bool rpc = conn->in.starts_with("POST /api/v1/rpc");
      const bool health = conn->in.starts_with("GET /health");
      conn->in.erase(0, size);
      if (rpc) {
        Spin(options_.work / 2);
        return Ask(conn);
      }
      Spin(options_.work);
      if (!Respond(conn, health ? kHealthBody : kTokenBody)) return false;
    }
  }

  bool Ask(Connection* conn) {
    if (conn->agent < 0) {
      conn->agent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, options_.agentSocket.c_str(), sizeof address.sun_path - 1);
      if (conn->agent < 0 ||
          connect(conn->agent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
      }
      Watch(conn->agent, reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(conn) | 1));
    }
    conn->awaitingAgent = true;
    return send(conn->agent, kAgentLine.data(), kAgentLine.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(kAgentLine.size());
  }

  bool Respond(Connection* conn, std::string_view body) {
    char header[128];
    const int length = std::snprintf(
        header, sizeof header,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
        body.size());
    iovec parts[2] = {{header, static_cast<std::size_t>(length)},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return sendmsg(conn->client, &message, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(static_cast<std::size_t>(length) + body.size());
  }

  int listener_;
  const Options& options_;
  int epoll_ = -1;
  std::vector<Connection*> closed_;
};

int Listen(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (listen(fd, 1024) != 0) Die("listen");
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

Options Parse(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s AGENT_SOCKET [--threads N] [--port P] [--work-us U]\n",
                 argv[0]);
    std::exit(2);
  }
  options.agentSocket = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (name == "--threads") {
      options.threads = static_cast<int>(value);
    } else if (name == "--port") {
      options.port = static_cast<int>(value);
    } else if (name == "--work-us") {
      options.work = std::chrono::microseconds(value);
    }
  }
  if (options.threads < 1) options.threads = 1;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  int port = options.port;
  // The first listener picks the port when none is given; the others share it.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < options.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(Listen(port), options));
  }
  std::printf("Listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  std::vector<std::jthread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
}
