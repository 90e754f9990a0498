#include "agent/agent_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "agent/errors.hpp"
#include "agent/request.hpp"

namespace verdane::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The exchange's reads and writes are awaited as they are: no coroutine frame of Asio's own
// around each, as use_awaitable makes.
constexpr auto kAwaitedTuple = asio::as_tuple(asio::deferred);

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
      now_(std::move(now)),
      watch_(&DeadlineWatch::Of(conn_.get_executor())) {}

void AgentConnection::Touch(Clock::time_point deadline) {
  deadline_ = deadline;
  lastUsed_ = now_();
  ++handOuts_;
}

bool AgentConnection::IsValid() const {
  return conn_.is_open() && now_() - lastUsed_ <= maxIdle_;
}

bool AgentConnection::ServedBy(const asio::any_io_executor& executor) const {
  // The watch belongs to the socket's io_context.
  return &watch_->context() == &asio::query(executor, asio::execution::context);
}

void AgentConnection::MoveTo(const asio::any_io_executor& executor) {
  if (!conn_.is_open()) {
    conn_ = Socket(executor);
  } else {
    boost::system::error_code ec;
    const Socket::native_handle_type fd = conn_.release(ec);
    Socket moved(executor);
    if (!ec) moved.assign(asio::local::stream_protocol(), fd, ec);
    // A socket the new io_context cannot take is closed: the next validity check retires it.
    if (ec) ::close(fd);
    conn_ = std::move(moved);
  }
  watch_ = &DeadlineWatch::Of(conn_.get_executor());
}

Status AgentConnection::SendCommand(std::span<const std::string> command,
                                    const std::optional<json::Object>& params) {
  endedWhileIdle_ = false;
  writeBuffer_.clear();
  sent_ = 0;
  if (auto encoded = AppendRequestLine(writeBuffer_, command, params); !encoded) {
    return Fail(encoded.error());
  }
  writeBuffer_.push_back('\n');
  if (DeadlinePassed()) return Fail(Broken("write", asio::error::timed_out));
  // The line nearly always fits the socket's send buffer: it goes at once, without an operation
  // queued with the reactor or a coroutine suspended. Sent with MSG_NOSIGNAL: a vanished agent is
  // an error here, never a SIGPIPE.
  boost::system::error_code ec;
  sent_ = SendNow(ec);
  if (ec) return Fail(WriteFailed(ec));
  return Status{};
}

asio::awaitable<Status> AgentConnection::SendRest() {
  // Only what the socket did not take at once waits for room; async_write keeps going after
  // partial transfers, so the line still leaves as one logical write.
  StartWatch();
  auto [waitError, rest] =
      co_await asio::async_write(conn_, asio::buffer(writeBuffer_) + sent_, kAwaitedTuple);
  const boost::system::error_code ec = EndWatch(waitError);
  sent_ += rest;
  if (ec) co_return Fail(WriteFailed(ec));
  co_return Status{};
}

Error AgentConnection::WriteFailed(boost::system::error_code ec) {
  // On a UNIX stream socket a send to a peer that has closed, or shut its reading side, fails at
  // once and delivers nothing, so the write itself tells whether an idle connection was still
  // good: no probe of the socket is needed when it is taken.
  endedWhileIdle_ = handOuts_ > 1 && sent_ == 0 &&
                    (ec == asio::error::broken_pipe || ec == asio::error::connection_reset);
  return Broken("write", ec);
}

std::optional<std::string_view> AgentConnection::LineArrived() {
  // Most replies arrive whole in one read and are handed out straight from the buffer; a longer
  // one is gathered in a buffer that keeps its capacity from one exchange to the next.
  const char* first = buffer_.data() + begin_;
  const char* last = buffer_.data() + end_;
  const char* feed = std::find(first, last, '\n');
  if (feed != last) {
    begin_ = static_cast<std::size_t>(feed + 1 - buffer_.data());
    if (readLine_.empty()) return std::string_view(first, feed + 1 - first);
    readLine_.append(first, feed + 1);
    return std::string_view(readLine_);
  }
  readLine_.append(first, last);
  begin_ = end_ = 0;
  return std::nullopt;
}

Status AgentConnection::BeginRead() {
  if (DeadlinePassed()) return Fail(Broken("read", asio::error::timed_out));
  StartWatch();
  return {};
}

Status AgentConnection::EndRead(boost::system::error_code ec, std::size_t received) {
  ec = EndWatch(ec);
  // A line cut off by the end of the stream is a failure even if it holds a whole object.
  if (ec) return Fail(Broken("read", ec));
  end_ = received;
  return {};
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

void AgentConnection::TrimLineBuffers() {
  if (readLine_.capacity() > kKeptLineCapacity) std::string().swap(readLine_);
  if (writeBuffer_.capacity() > kKeptLineCapacity) {
    std::string().swap(writeBuffer_);
    sent_ = 0;
  }
}

std::size_t AgentConnection::SendNow(boost::system::error_code& ec) {
  // MSG_DONTWAIT: never blocks, whatever the descriptor's own mode.
  const ssize_t sent = ::send(conn_.native_handle(), writeBuffer_.data(), writeBuffer_.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  // A full buffer or an interrupted call is left to the asynchronous write.
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  return 0;
}

bool AgentConnection::DeadlinePassed() const {
  // A deadline already gone fails at once, even when bytes are waiting to be read.
  return deadline_ && Clock::now() >= *deadline_;
}

void AgentConnection::StartWatch() {
  if (!deadline_) return;
  watched_.deadline = *deadline_;
  watched_.fd = conn_.native_handle();
  watch_->Watch(watched_, conn_.get_executor());
}

boost::system::error_code AgentConnection::EndWatch(boost::system::error_code ec) {
  if (!deadline_) return ec;
  watch_->Unwatch(watched_);
  // Even an operation that got through is a time-out once the sweep has shut the socket down:
  // the connection cannot carry another exchange.
  if (watched_.expired.load(std::memory_order_acquire)) return asio::error::timed_out;
  return ec;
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
