#include "agent/agent_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "agent/errors.hpp"

namespace verdane::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Reason(boost::system::error_code ec) {
  return ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message();
}

Error DialFailure(const std::string& path, boost::system::error_code ec) {
  const Error dial =
      Error::FromCode(ec, ec == asio::error::timed_out
                              ? fmt::format("dial unix {}: i/o timeout", path)
                              : fmt::format("dial unix {}: connect: {}", path, ec.message()));
  if (ec == boost::system::errc::no_such_file_or_directory) {
    return Error::Wrap(dial, fmt::format("unix socket {} does not exist: {}", path, dial.Text()));
  }
  if (ec == boost::system::errc::permission_denied ||
      ec == boost::system::errc::operation_not_permitted) {
    return Error::Wrap(dial,
                       fmt::format("permission denied for unix socket {}: {}", path, dial.Text()));
  }
  return Error::Wrap(dial,
                     fmt::format("failed to connect to unix socket {}: {}", path, dial.Text()));
}

}  // namespace

AgentConnection::AgentConnection(Socket conn, std::string socketPath, Clock::duration maxIdle,
                                 NowFn now)
    : conn_(std::move(conn)),
      socketPath_(std::move(socketPath)),
      lastUsed_(now()),
      maxIdle_(maxIdle),
      now_(std::move(now)) {}

void AgentConnection::Touch(const http::Context& ctx) {
  deadline_ = ctx.Deadline().value_or(Clock::now() + kDefaultExchangeTimeout);
  lastUsed_ = now_();
}

bool AgentConnection::IsValid() const {
  return conn_.is_open() && now_() - lastUsed_ <= maxIdle_;
}

bool AgentConnection::EndedByAgent() {
  // Bytes already received, or waiting in the socket, are the answer to a later request.
  if (!conn_.is_open()) return true;
  if (begin_ != end_) return false;
  char next = 0;
  const ssize_t n = ::recv(conn_.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

asio::awaitable<Status> AgentConnection::WriteAsJsonWithEndline(const Request& request) {
  auto line = EncodeRequest(request);
  if (!line) co_return Fail(line.error());
  line->push_back('\n');
  // async_write keeps going after partial transfers, so the line leaves as one logical write.
  // Asio sends with MSG_NOSIGNAL: a vanished agent is an error here, never a SIGPIPE.
  auto [ec, written] =
      co_await BeforeDeadline(asio::async_write(conn_, asio::buffer(*line), kTuple));
  if (ec) co_return Fail(Broken("write", ec));
  co_return Status{};
}

asio::awaitable<Result<std::optional<json::Object>>> AgentConnection::ReadAsJsonWithEndline() {
  std::string line;
  for (;;) {
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* feed = std::find(first, last, '\n');
    if (feed != last) {
      line.append(first, feed + 1);
      begin_ = static_cast<std::size_t>(feed + 1 - buffer_.data());
      break;
    }
    line.append(first, last);
    begin_ = end_ = 0;
    auto [ec, received] =
        co_await BeforeDeadline(conn_.async_read_some(asio::buffer(buffer_), kTuple));
    // A line cut off by the end of the stream is a failure even if it holds a whole object.
    if (ec) co_return Fail(Broken("read", ec));
    end_ = received;
  }
  co_return DecodeReply(line);
}

Status AgentConnection::Close() {
  if (!conn_.is_open()) {
    return Fail(Error::FromCode(
        std::make_error_code(std::errc::bad_file_descriptor),
        fmt::format("close unix {}: use of closed network connection", socketPath_)));
  }
  boost::system::error_code ec;
  conn_.close(ec);
  if (ec)
    return Fail(Error::FromCode(ec, fmt::format("close unix {}: {}", socketPath_, ec.message())));
  return Status{};
}

asio::awaitable<AgentConnection::IoResult> AgentConnection::BeforeDeadline(
    asio::awaitable<IoResult> op) {
  if (!deadline_) co_return co_await std::move(op);
  // A deadline already gone fails at once, even when bytes are waiting to be read.
  if (Clock::now() >= *deadline_) co_return IoResult{asio::error::timed_out, 0};
  asio::steady_timer timer(conn_.get_executor(), *deadline_);
  auto winner = co_await (std::move(op) || timer.async_wait(kTuple));
  if (winner.index() == 1) co_return IoResult{asio::error::timed_out, 0};
  co_return std::get<0>(std::move(winner));
}

Error AgentConnection::Broken(const char* operation, boost::system::error_code ec) const {
  return Error::WithDetail(ErrBrokenConnection,
                           fmt::format("{} unix {}: {}", operation, socketPath_, Reason(ec)));
}

asio::awaitable<Result<std::unique_ptr<AgentConnection>>> newAgentConnection(
    asio::any_io_executor executor, std::string socketPath, Clock::duration maxIdle, NowFn now) {
  AgentConnection::Socket conn(executor);
  boost::system::error_code ec;
  std::optional<asio::local::stream_protocol::endpoint> endpoint;
  try {
    endpoint.emplace(socketPath);  // throws when the path does not fit a socket address
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (endpoint) {
    asio::steady_timer timer(executor, kDialTimeout);
    auto winner = co_await (conn.async_connect(*endpoint, kTuple) || timer.async_wait(kTuple));
    ec = winner.index() == 0 ? std::get<0>(std::get<0>(winner))
                             : boost::system::error_code(asio::error::timed_out);
    // An agent whose accept queue is full refuses the connect with EAGAIN, which Asio takes for
    // a connect in progress and then reports as done; the socket has no peer, so the failure is
    // named here rather than surfacing later as a broken write.
    if (!ec) {
      boost::system::error_code peer;
      conn.remote_endpoint(peer);
      if (peer) ec = asio::error::try_again;
    }
  }
  if (ec) co_return Fail(DialFailure(socketPath, ec));
  co_return std::make_unique<AgentConnection>(std::move(conn), std::move(socketPath), maxIdle,
                                              std::move(now));
}

}  // namespace verdane::agent
