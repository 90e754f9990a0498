#include "http/connection_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace verdane::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A connected pair of stream sockets, the first non-blocking and read empty, as the wait requires.
struct SocketPair {
  explicit SocketPair(asio::io_context& ioc) : SocketPair(Connected(ioc)) {}

  ConnectionSocket ours;
  Socket theirs;

 private:
  explicit SocketPair(std::pair<Socket, Socket> sockets)
      : ours(std::move(sockets.first)), theirs(std::move(sockets.second)) {
    ours.non_blocking(true);
    char byte = 0;
    error_code ec;
    ours.read_some(asio::buffer(&byte, 1), ec);
    if (ec != asio::error::would_block) throw std::runtime_error("not read empty");
  }

  static std::pair<Socket, Socket> Connected(asio::io_context& ioc) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    const asio::generic::stream_protocol protocol(AF_UNIX, 0);
    return {Socket(ioc, protocol, fds[0]), Socket(ioc, protocol, fds[1])};
  }
};

// One single-threaded io_context; each wait's outcome lands in `result`.
class DrainedWaitTest : public ::testing::Test {
 protected:
  auto Recorder() {
    return [this](const error_code& ec) { result = ec; };
  }

  asio::io_context ioc{1};
  std::optional<error_code> result;
};

// Where the build uses Asio's internals; a build on the public API alone uses Asio's own wait.
TEST_F(DrainedWaitTest, CheapOnlyWhereOneThreadRunsTheContext) {
  SocketPair pair(ioc);
  EXPECT_EQ(pair.ours.DrainedWaitIsCheap(), ConnectionSocket::kReactorInternals);
  asio::io_context shared;
  ConnectionSocket elsewhere{Socket(shared)};
  EXPECT_FALSE(elsewhere.DrainedWaitIsCheap());
}

// The wait stays queued while nothing arrives (the reactor's attempt to complete it at once
// leaves it queued), and ends once a byte, or the peer's hang-up, arrives.
TEST_F(DrainedWaitTest, EndsWhenTheSocketBecomesReadable) {
  struct Case {
    const char* name;
    bool hangUp;
  };
  for (const Case c : {Case{"a byte", false}, Case{"the peer hangs up", true}}) {
    SCOPED_TRACE(c.name);
    SocketPair pair(ioc);
    result.reset();
    pair.ours.AsyncWaitDrained(Recorder());
    ioc.restart();
    ioc.poll();
    EXPECT_FALSE(result) << "completed before anything arrived";
    if (c.hangUp) {
      pair.theirs.close();
    } else {
      asio::write(pair.theirs, asio::buffer("x", 1));
    }
    ioc.run_one();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << result->message();
  }
}

// Withdrawn through its cancellation slot, or by cancelling the socket's operations, the wait
// ends at once as aborted; a byte that arrives afterwards is left in the socket.
TEST_F(DrainedWaitTest, EndsAbortedWhenWithdrawnOrCancelled) {
  SocketPair pair(ioc);
  asio::cancellation_signal withdraw;
  pair.ours.AsyncWaitDrained(asio::bind_cancellation_slot(withdraw.slot(), Recorder()));
  withdraw.emit(asio::cancellation_type::terminal);
  ioc.poll();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);

  result.reset();
  pair.ours.AsyncWaitDrained(Recorder());
  pair.ours.cancel();
  asio::write(pair.theirs, asio::buffer("x", 1));
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);
  char byte = 0;
  EXPECT_EQ(pair.ours.read_some(asio::buffer(&byte, 1)), 1u);
}

// A read tells whether it left the socket with nothing to read: not when bytes remain, nor when
// the peer's end of stream waits behind the bytes read (which no later readiness would report).
TEST_F(DrainedWaitTest, ReadTellsWhetherItLeftAnythingToRead) {
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* name;
    std::size_t room;
    bool peerCloses;
    bool drained;
  };
  const Case cases[] = {
      {"all read", 64, false, true},
      {"bytes left", 2, false, false},
      {"end of stream behind the bytes", 64, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::socket peer(ioc);
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    ConnectionSocket ours{
        Socket(ioc, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), accepted.release())};
    ours.non_blocking(true);
    ASSERT_TRUE(ours.ReportWhatReadsLeave());
    asio::write(peer, asio::buffer("hello", 5));
    if (c.peerCloses) peer.close();
    // Wait until what was sent, and the end of stream if any, has arrived, without reading it.
    pollfd arrival{ours.native_handle(), static_cast<short>(c.peerCloses ? POLLRDHUP : POLLIN), 0};
    while ((arrival.revents & arrival.events) == 0) ASSERT_GE(::poll(&arrival, 1, -1), 0);
    char bytes[64];
    bool drained = !c.drained;
    error_code ec;
    const std::size_t n = ours.ReadSome(asio::buffer(bytes, c.room), drained, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, std::min<std::size_t>(5, c.room));
    EXPECT_EQ(drained, c.drained);
  }
  SocketPair pair(ioc);
  bool drained = false;
  error_code ec;
  char byte = 0;
  EXPECT_EQ(pair.ours.ReadSome(asio::buffer(&byte, 1), drained, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_TRUE(drained);
}

// A wait still queued when its io_context goes away gives back its handler, and what the handler
// owns (here the sockets themselves, as a connection's coroutine owns its connection), unrun.
TEST(DrainedWaitLifetime, PendingWaitIsDestroyedWithItsContext) {
  std::weak_ptr<SocketPair> watched;
  bool ran = false;
  {
    asio::io_context ioc(1);
    auto pair = std::make_shared<SocketPair>(ioc);
    watched = pair;
    pair->ours.AsyncWaitDrained([pair, &ran](const error_code&) { ran = true; });
    pair.reset();
    ioc.poll();
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace verdane::http
