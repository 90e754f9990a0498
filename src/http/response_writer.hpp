#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "http/handler.hpp"

namespace verdane::http {

// Appends the reply's status line and fields, and the blank line that ends them, exactly as they
// go on the wire.
void AppendResponseHeader(const Response& res, std::string& out);

// Sends the reply (its header only when `headerOnly`, as a reply to HEAD must). The socket is
// non-blocking: what the kernel takes at once goes out with one system call and no wait; only a
// reply too large for the socket's send buffer waits for room.
boost::asio::awaitable<boost::system::error_code> WriteResponse(
    boost::asio::generic::stream_protocol::socket& socket, const Response& res, bool headerOnly);

}  // namespace verdane::http
