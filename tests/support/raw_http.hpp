#pragma once

// A blocking HTTP client for tests: sends exact bytes and reads exact responses over loopback.

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace verdane::testing {

// A read gives up when nothing arrives for this long, so a server that never answers fails the
// test instead of holding it to the test runner's timeout.
inline constexpr std::chrono::seconds kReadLimit{10};

// The socket's reads, each waiting at most kReadLimit for data. SO_RCVTIMEO cannot do this:
// Asio's blocking read takes its EAGAIN for a cue to wait again, without limit.
struct BoundedReads {
  boost::asio::ip::tcp::socket& socket;
  std::chrono::milliseconds limit = kReadLimit;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    return socket.read_some(buffers, ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

class RawHttpClient {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // `quietLimit` is how long a read waits for the next bytes: longer for a reply that takes the
  // server long to produce.
  explicit RawHttpClient(unsigned short port, std::chrono::milliseconds quietLimit = kReadLimit)
      : socket_(io_), quietLimit_(quietLimit) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  // Writes as much of `bytes` as the server takes. A server may answer and stop reading before the
  // whole request is sent (a refused upload); the write then fails with a broken pipe or a reset,
  // and the test must still read the answer, so the failure is kept, not thrown.
  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    if (ec) sendError_ = ec;
  }

  // Closes the sending side: the server reads the end of the stream, replies can still arrive.
  void CloseSend() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // The error that cut the last sends short, if any.
  boost::system::error_code SendError() const { return sendError_; }

  // Reads one response; std::nullopt when the connection ended or failed first.
  std::optional<Response> Read() {
    Response res;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    BoundedReads stream{socket_, quietLimit_};
    boost::beast::http::read(stream, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  std::optional<Response> RoundTrip(const std::string& bytes) {
    Send(bytes);
    return Read();
  }

  // Raw bytes that arrive within the next read, for interim answers such as "100 Continue".
  std::string ReadSome() {
    if (buffer_.size() > 0) {
      std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      return out;
    }
    char chunk[4096];
    boost::system::error_code ec;
    BoundedReads stream{socket_, quietLimit_};
    std::size_t n = stream.read_some(boost::asio::buffer(chunk), ec);
    return ec ? std::string{} : std::string(chunk, n);
  }

  // True when the server closed the connection (a read sees the end of the stream).
  bool ClosedByPeer() {
    const auto ec = EndOfTalk();
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  // True when the server closed the connection with an end of stream, not a reset: it had read
  // everything the client sent.
  bool EndedCleanly() { return EndOfTalk() == boost::asio::error::eof; }

 private:
  // How a read of one more byte ends when nothing unread is left: the end of the stream, a
  // reset, a time-out; success (a byte arrived, or one was already buffered) when the server has
  // more to say.
  boost::system::error_code EndOfTalk() {
    if (buffer_.size() > 0) return {};
    char byte;
    boost::system::error_code ec;
    BoundedReads stream{socket_, quietLimit_};
    stream.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds quietLimit_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code sendError_;
};

}  // namespace verdane::testing
