// What idle keep-alive connections cost the running daemon, measured from outside.

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "blackbox/daemon.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

// The resident set of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

// Opens `count` connections one after the other, each answered once for a request whose header
// carries `padding` bytes, and keeps them open (idle, kept alive).
std::vector<tcp::socket> OpenIdleConnections(asio::io_context& io, unsigned short port, int count,
                                             std::size_t padding) {
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(padding, 'p') + "\r\n\r\n";
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < count; ++i) {
    tcp::socket& socket = sockets.emplace_back(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    boost::beast::flat_buffer buffer;
    beast_http::response<beast_http::string_body> res;
    BoundedReads stream{socket};
    beast_http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200);
  }
  return sockets;
}

// An idle connection costs the daemon the same whatever its last request was: a connection that
// once sent a 60 KB header does not keep a buffer of that size while it waits.
TEST(IdleMemoryTest, IdleConnectionsCostTheSameAfterLargeHeaders) {
  TempDir dir;
  Daemon::Env env = DaemonEnv(dir.path(), dir.File("agent.sock"));
#if defined(__SANITIZE_ADDRESS__)
  // Memory freed by the daemon must be reusable for the comparison to mean anything.
  env["ASAN_OPTIONS"] = "quarantine_size_mb=0";
#endif
  Daemon daemon(env);
  unsigned short port = daemon.WaitForPort();
  ASSERT_NE(port, 0) << daemon.Stdout() << daemon.Stderr();

  constexpr int kConnections = 200;
  asio::io_context io;
  // One round first, so that what every connection shares (threads' arenas) is in place.
  auto warmUp = OpenIdleConnections(io, port, 10, 60 * 1024);
  const long before = ResidentKiB(daemon.pid());
  auto small = OpenIdleConnections(io, port, kConnections, 16);
  const long afterSmall = ResidentKiB(daemon.pid());
  auto large = OpenIdleConnections(io, port, kConnections, 60 * 1024);
  const long afterLarge = ResidentKiB(daemon.pid());

  const long smallCost = afterSmall - before;
  const long largeCost = afterLarge - afterSmall;
  std::cout << kConnections << " idle connections after small headers: " << smallCost
            << " KiB; after 60 KB headers: " << largeCost << " KiB\n";
  // A kept 60 KB buffer would add well over 60 KiB per connection; allow a quarter of that.
  EXPECT_LT(largeCost, smallCost + kConnections * 16)
      << "small: " << smallCost << " KiB, large: " << largeCost << " KiB";
}

}  // namespace
}  // namespace verdane::testing
