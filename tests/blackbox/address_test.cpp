// The daemon's listening addresses are its own: nothing else that listens there may share them.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blackbox/daemon.hpp"
#include "support/raw_http.hpp"

namespace verdane::testing {
namespace {

namespace asio = boost::asio;

Daemon::Env BaseEnv(const TempDir& dir) {
  return DaemonEnv(dir.path(), dir.File("agent.sock"));
}

// A daemon that must not start: the listener's error, a clean shutdown and status 1.
void ExpectRefusedStart(Daemon& daemon, const std::string& error) {
  EXPECT_EQ(daemon.Wait(), 1) << daemon.Stdout();
  std::string out = daemon.Stdout();
  EXPECT_NE(out.find("Server error: " + error), std::string::npos) << out;
  EXPECT_NE(out.find("Exiting with status code 1 due to errors encountered."), std::string::npos);
}

// Every one of `count` new connections is answered by the daemon on `port`.
void ExpectEveryConnectionServed(unsigned short port, int count) {
  for (int i = 0; i < count; ++i) {
    RawHttpClient client(port);
    auto res = client.RoundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res) << "connection " << i;
    EXPECT_EQ(res->result_int(), 200);
  }
}

// A second daemon on a taken address, with its default number of I/O threads and with several,
// fails to start, and the first goes on answering every new connection; the same holds for the
// metrics address.
TEST(AddressTest, SecondDaemonOnATakenAddressFailsToStart) {
  for (const char* threads : {"", "4"}) {
    SCOPED_TRACE(std::string("I/O threads: ") + (*threads ? threads : "default"));
    TempDir dir;
    auto env = BaseEnv(dir);
    env["VERDANE_PROXY_IO_THREADS"] = threads;
    env["VERDANE_PROXY_METRICS_ADDR"] = "127.0.0.1:0";
    Daemon first(env);
    const unsigned short port = first.WaitForPort();
    ASSERT_NE(port, 0) << first.Stdout() << first.Stderr();
    const unsigned short metricsPort = first.WaitForPort("Serving metrics on ");
    ASSERT_NE(metricsPort, 0) << first.Stdout();

    auto second = env;
    second["VERDANE_PROXY_PORT"] = std::to_string(port);
    second.erase("VERDANE_PROXY_METRICS_ADDR");
    Daemon sameAddress(second);
    ExpectRefusedStart(sameAddress, "failed to create listener: ");

    auto third = env;
    third["VERDANE_PROXY_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
    Daemon sameMetricsAddress(third);
    ExpectRefusedStart(sameMetricsAddress, "failed to create metrics listener: ");

    ExpectEveryConnectionServed(port, 20);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
  }
}

// A socket that itself allows sharing (SO_REUSEPORT) does not let a daemon with several I/O
// threads in beside it either.
TEST(AddressTest, ListenerThatAllowsSharingStillKeepsTheDaemonOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor occupant(io);
  occupant.open(asio::ip::tcp::v4());
  int one = 1;
  ASSERT_EQ(::setsockopt(occupant.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  occupant.bind({asio::ip::make_address("127.0.0.1"), 0});
  occupant.listen();

  TempDir dir;
  auto env = BaseEnv(dir);
  env["VERDANE_PROXY_IO_THREADS"] = "4";
  env["VERDANE_PROXY_PORT"] = std::to_string(occupant.local_endpoint().port());
  Daemon daemon(env);
  ExpectRefusedStart(daemon, "failed to create listener: ");
}

}  // namespace
}  // namespace verdane::testing
