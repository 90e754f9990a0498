#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "http/handler.hpp"

namespace verdane::http {

// Appends the reply's status line and fields, and the blank line that ends them, exactly as they
// go on the wire.
void AppendResponseHeader(const Response& res, std::string& out);

// What of a reply a first send left for the socket to take later: part of its header, copied, and
// part of its body, which stays the reply's.
struct ResponseRest {
  std::string header;
  std::string_view body;

  bool Empty() const { return header.empty() && body.empty(); }
};

// Sends what of the reply (its header only when `headerOnly`, as a reply to HEAD must) the
// non-blocking socket takes at once, with one system call and no wait; what it did not take is
// left in `rest`, usually nothing. A reply too large for the socket's send buffer leaves some.
// The header is put together in `scratch`, the calling thread's (ThreadCaches::replyHeader), so a
// reply allocates nothing for it; a scratch grown past runtime::kKeptReplyHeaderBytes is let go.
boost::system::error_code SendResponseAtOnce(boost::asio::generic::stream_protocol::socket& socket,
                                             const Response& res, bool headerOnly,
                                             ResponseRest& rest, std::string& scratch);

// Sends what SendResponseAtOnce left, waiting for room in the socket.
boost::asio::awaitable<boost::system::error_code> SendResponseRest(
    boost::asio::generic::stream_protocol::socket& socket, ResponseRest rest);

// Both of the above.
boost::asio::awaitable<boost::system::error_code> WriteResponse(
    boost::asio::generic::stream_protocol::socket& socket, const Response& res, bool headerOnly);

}  // namespace verdane::http
