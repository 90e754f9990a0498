#include "http/response_writer.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>

#include "http/thread_caches.hpp"
#include "runtime/thread_budget.hpp"

namespace verdane::http {

namespace asio = boost::asio;
using boost::system::error_code;

void AppendResponseHeader(const Response& res, std::string& out) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const char statusLine[] = {'H',
                             'T',
                             'T',
                             'P',
                             '/',
                             static_cast<char>('0' + version / 10),
                             '.',
                             static_cast<char>('0' + version % 10),
                             ' ',
                             static_cast<char>('0' + code / 100),
                             static_cast<char>('0' + code / 10 % 10),
                             static_cast<char>('0' + code % 10),
                             ' '};
  const std::string_view reason = res.reason();
  // Sized once and filled in place: appended piece by piece, each field would cost four appends.
  std::size_t size = sizeof statusLine + reason.size() + 4;
  for (const auto& field : res) size += field.name_string().size() + field.value().size() + 4;
  const std::size_t at = out.size();
  out.resize(at + size);
  char* to = out.data() + at;
  auto put = [&to](std::string_view piece) {
    // An empty view may have no data at all, which memcpy must not be given.
    if (piece.empty()) return;
    std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  };
  put({statusLine, sizeof statusLine});
  put(reason);
  put("\r\n");
  for (const auto& field : res) {
    put(field.name_string());
    put(": ");
    put(field.value());
    put("\r\n");
  }
  put("\r\n");
}

namespace {

// The scratch is kept only up to its cap: one unusually large header does not stay with the thread.
void LetGoIfLarge(std::string& scratch) {
  if (scratch.capacity() > runtime::kKeptReplyHeaderBytes) std::string().swap(scratch);
}

}  // namespace

error_code SendResponseAtOnce(asio::generic::stream_protocol::socket& socket, const Response& res,
                              bool headerOnly, ResponseRest& rest, std::string& scratch) {
  // The header is copied out of the scratch only in the rare case that part of it must wait for
  // the socket.
  scratch.clear();
  AppendResponseHeader(res, scratch);
  const std::string_view body = headerOnly ? std::string_view{} : std::string_view{res.body()};

  error_code ec;
  const std::array<asio::const_buffer, 2> first{asio::buffer(scratch), asio::buffer(body)};
  const std::size_t sent = socket.write_some(first, ec);
  if (ec && ec != asio::error::would_block) {
    LetGoIfLarge(scratch);
    return ec;
  }
  if (sent < scratch.size()) {
    rest.header = scratch.substr(sent);
    rest.body = body;
  } else {
    rest.header.clear();
    rest.body = body.substr(sent - scratch.size());
  }
  LetGoIfLarge(scratch);
  return {};
}

asio::awaitable<error_code> SendResponseRest(asio::generic::stream_protocol::socket& socket,
                                             ResponseRest rest) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(rest.header),
                                                  asio::buffer(rest.body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::deferred));
  co_return ec;
}

asio::awaitable<error_code> WriteResponse(asio::generic::stream_protocol::socket& socket,
                                          const Response& res, bool headerOnly) {
  ResponseRest rest;
  if (auto ec =
          SendResponseAtOnce(socket, res, headerOnly, rest, ThreadCaches::Current().replyHeader);
      ec || rest.Empty()) {
    co_return ec;
  }
  co_return co_await SendResponseRest(socket, std::move(rest));
}

}  // namespace verdane::http
