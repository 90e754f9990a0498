#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "agent/request.hpp"
#include "errors/error.hpp"
#include "http/context.hpp"
#include "json/value.hpp"

namespace verdane::agent {

using Clock = std::chrono::steady_clock;
// Where the idle rules read the time; tests substitute a clock they can move.
using NowFn = std::function<Clock::time_point()>;

// How long a dial may take, whatever the request's own deadline.
inline constexpr Clock::duration kDialTimeout = std::chrono::seconds(5);
// The exchange deadline used by Touch when the request context carries none.
inline constexpr Clock::duration kDefaultExchangeTimeout = std::chrono::seconds(60);

// One open connection to the agent socket and the line protocol spoken over it.
//
// A connection serves one exchange at a time and has no lock: the pool hands it to exactly one
// request, which writes one request line and reads one reply line before giving it back.
class AgentConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  AgentConnection(Socket conn, std::string socketPath, Clock::duration maxIdle, NowFn now);

  // Prepares the connection for one exchange: every write and read until the next Touch must be
  // done by the request context's deadline (else 60 seconds from now). Also marks it handed out.
  void Touch(const http::Context& ctx);

  // Whether the connection is open and was made or handed out at most maxIdle ago.
  bool IsValid() const;

  // Whether the agent has ended the connection (end of stream or a reset) with no reply byte
  // left to read: such a connection can carry no further exchange.
  bool EndedByAgent();

  // Writes the request as one line; a failure reads "broken connection: ..." or
  // "failed to marshal request: ...".
  boost::asio::awaitable<Status> WriteAsJsonWithEndline(const Request& request);

  // Reads one reply line: an object, or std::nullopt when the agent answered null. Bytes after
  // the line feed stay buffered for the next read on this connection.
  boost::asio::awaitable<Result<std::optional<json::Object>>> ReadAsJsonWithEndline();

  // Closes the socket; closing twice fails.
  Status Close();

 private:
  using IoResult = std::tuple<boost::system::error_code, std::size_t>;

  // Runs one socket operation, failing it with a time-out when the exchange deadline passes.
  boost::asio::awaitable<IoResult> BeforeDeadline(boost::asio::awaitable<IoResult> op);
  Error Broken(const char* operation, boost::system::error_code ec) const;

  Socket conn_;
  std::string socketPath_;
  // The read buffer: bytes [begin_, end_) have been received but not yet consumed.
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Clock::time_point lastUsed_;
  Clock::duration maxIdle_;
  NowFn now_;
  // Measured on the real monotonic clock, since timers wait on it.
  std::optional<Clock::time_point> deadline_;
};

// Dials the agent socket within 5 seconds of its own. Failures read "unix socket %s does not
// exist: ...", "permission denied for unix socket %s: ..." or "failed to connect to unix socket
// %s: ...", each wrapping the dial error (whose code stays reachable through Error::Code).
boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> newAgentConnection(
    boost::asio::any_io_executor executor, std::string socketPath, Clock::duration maxIdle,
    NowFn now = &Clock::now);

}  // namespace verdane::agent
