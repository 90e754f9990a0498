#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "agent/deadline_watch.hpp"
#include "errors/error.hpp"
#include "json/value.hpp"

namespace verdane::agent {

using Clock = std::chrono::steady_clock;
// Where the idle rules read the time; tests substitute a clock they can move.
using NowFn = std::function<Clock::time_point()>;

// How long a dial may take, whatever the request's own deadline.
inline constexpr Clock::duration kDialTimeout = std::chrono::seconds(5);

// One open connection to the agent socket and the line protocol spoken over it.
//
// A connection serves one exchange at a time and has no lock: the pool hands it to exactly one
// request, which writes one request line and reads one reply line before giving it back. Both
// are done in steps (SendCommand and SendRest; StartLine, LineArrived, BeginRead, ReadMore and
// EndRead), so that the caller awaits the socket itself rather than a coroutine of the
// connection's, each of which would be one more frame to make and resume for every exchange.
class AgentConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  AgentConnection(Socket conn, std::string socketPath, Clock::duration maxIdle, NowFn now);

  // Prepares the connection for one exchange: every write and read until the next Touch must be
  // done by `deadline`. Also marks it handed out (again, for one taken from the idle store).
  void Touch(Clock::time_point deadline);

  // Whether the socket is served by the io_context that `executor` belongs to.
  bool ServedBy(const boost::asio::any_io_executor& executor) const;

  // Hands the open socket, and the bytes already buffered from it, over to the io_context of
  // `executor`. Only while no operation is pending, which holds for every idle connection.
  void MoveTo(const boost::asio::any_io_executor& executor);

  // Whether the connection is open and was made or handed out at most maxIdle ago.
  bool IsValid() const;

  // Whether the last write failed because the agent had ended the connection while it lay idle
  // between two exchanges (a restart does): it was refused before any byte of the line left, so
  // the agent never saw the line and it may go over another connection.
  bool EndedWhileIdle() const { return endedWhileIdle_; }

  // Writing the request line. SendCommand encodes the line and sends what the socket takes
  // without waiting; when that was not all of it (LinePending), SendRest sends the rest, and
  // `command` and `params` must stay alive until it completes. A failure reads
  // "broken connection: ..." or "failed to marshal request: ...".
  Status SendCommand(std::span<const std::string> command,
                     const std::optional<json::Object>& params);
  bool LinePending() const { return sent_ < writeBuffer_.size(); }
  boost::asio::awaitable<Status> SendRest();

  // Reading one reply line as it came, line feed included. StartLine begins a line, and
  // LineArrived gives it once it has arrived whole; the view stays valid until the next read on
  // this connection, and bytes after the line feed stay buffered for it. Until then each read is
  // BeginRead (which fails once the deadline has passed, and has a deadline passing during the
  // read end it), an await of ReadMore, and EndRead, which takes in what arrived. A failure
  // reads "broken connection: ...".
  void StartLine() { readLine_.clear(); }
  std::optional<std::string_view> LineArrived();
  Status BeginRead();
  auto ReadMore() {
    return conn_.async_read_some(boost::asio::buffer(buffer_),
                                 boost::asio::as_tuple(boost::asio::deferred));
  }
  Status EndRead(boost::system::error_code ec, std::size_t received);

  // Closes the socket; closing twice fails.
  Status Close();

  // The most capacity a connection's line buffers keep from one exchange to the next: steady
  // traffic reuses it, while one outsized reply or request gives its memory back as soon as its
  // exchange is over instead of holding it for as long as the connection lives.
  static constexpr std::size_t kKeptLineCapacity = 16 * 1024;
  // Called once an exchange is over (its reply taken): gives back capacity above the bound.
  void TrimLineBuffers();
  // What the line buffers hold now, beside the fixed read buffer.
  std::size_t LineCapacity() const { return readLine_.capacity() + writeBuffer_.capacity(); }

 private:
  // Around each socket operation: a deadline already passed fails before the operation starts;
  // one that passes while it is pending ends it, and the operation then fails as a time-out.
  bool DeadlinePassed() const;
  // Sends what of the line the socket takes at once; 0 with `ec` unset when it takes nothing.
  std::size_t SendNow(boost::system::error_code& ec);
  // The error of a failed write, which also settles EndedWhileIdle.
  Error WriteFailed(boost::system::error_code ec);
  void StartWatch();
  boost::system::error_code EndWatch(boost::system::error_code ec);
  Error Broken(const char* operation, boost::system::error_code ec) const;

  Socket conn_;
  std::string socketPath_;
  // The read buffer: bytes [begin_, end_) have been received but not yet consumed.
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Kept from exchange to exchange so that steady traffic reuses their capacity.
  std::string writeBuffer_;
  // How much of the line in writeBuffer_ has left.
  std::size_t sent_ = 0;
  std::string readLine_;
  Clock::time_point lastUsed_;
  // How many exchanges the connection has been handed out for.
  std::uint64_t handOuts_ = 0;
  bool endedWhileIdle_ = false;
  Clock::duration maxIdle_;
  NowFn now_;
  // Measured on the real monotonic clock, which the deadline sweep reads.
  std::optional<Clock::time_point> deadline_;
  DeadlineWatch* watch_;
  DeadlineWatch::Entry watched_;
};

// Dials the agent socket within 5 seconds of its own. Failures read "unix socket %s does not
// exist: ...", "permission denied for unix socket %s: ..." or "failed to connect to unix socket
// %s: ...", each wrapping the dial error (whose code stays reachable through Error::Code).
boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> newAgentConnection(
    boost::asio::any_io_executor executor, std::string socketPath, Clock::duration maxIdle,
    NowFn now = &Clock::now);

}  // namespace verdane::agent
