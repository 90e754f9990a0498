/*
 * Checks the reply writer from two sides. The text AppendResponseHeader produces is compared with
 * the header block that Beast's own serializer yields for the same message, and WriteResponse is
 * run over a connected pair of Unix sockets while a thread reads the far end. The second test
 * builds its expected bytes with AppendResponseHeader, so it relies on the first to show that the
 * header itself is right.
 */
#include "http/response_writer.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace verdane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The header as the HTTP library's own serializer puts it on the wire.
std::string LibraryHeader(Response& res) {
  beast_http::response_serializer<beast_http::string_body, Fields> serializer(res);
  // Makes the serializer stop at the end of the header; otherwise the body could come out in the
  // same buffers and end up in the result.
  serializer.split(true);
  std::string out;
  beast::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      // The serializer advances by what is consumed, so without this call the loop would get the
      // same bytes again and not end.
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

TEST(ResponseWriterTest, HeaderIsByteForByteWhatTheLibraryWouldSend) {
  struct Case {
    const char* name;
    beast_http::status status;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* reason = "";
  };
  const std::vector<Case> cases = {
      {"200 with the usual fields",
       beast_http::status::ok,
       11,
       {{"Content-Type", "application/json"}, {"X-Custom", "a b\tc"}}},
      {"HTTP/1.0", beast_http::status::unauthorized, 10, {{"WWW-Authenticate", "Bearer"}}},
      {"no fields but the length", beast_http::status::not_found, 11, {}},
      {"unknown status code", static_cast<beast_http::status>(299), 11, {}},
      {"reason of its own", beast_http::status::ok, 11, {}, "Fine"},
      {"empty field value", beast_http::status::accepted, 11, {{"X-Empty", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res{c.status, c.version};
    for (const auto& [name, value] : c.fields) res.insert(name, value);
    if (*c.reason != '\0') res.reason(c.reason);
    res.body() = "{}";
    res.keep_alive(false);
    // Derives Content-Length from the body, so it must follow the assignment above: "{}" gives 2.
    res.prepare_payload();
    std::string ours;
    AppendResponseHeader(res, ours);
    EXPECT_EQ(ours, LibraryHeader(res));
  }
}

// A reply the socket does not take whole at once still arrives whole and in order, whichever part
// of it had to wait: all of it (a socket already full), or part of its body (a body larger than
// the socket's buffer).
TEST(ResponseWriterTest, ReplyThatMustWaitForTheSocketArrivesWhole) {
  struct Case {
    const char* name;
    bool socketFull;
    std::size_t bodyBytes;
  };
  for (const Case c :
       {Case{"socket already full", true, 100}, Case{"large body", false, 1 << 20}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc(1);
    asio::local::stream_protocol::socket theirs(ioc);
    asio::local::stream_protocol::socket local(ioc);
    asio::local::connect_pair(local, theirs);
    asio::generic::stream_protocol::socket ours(ioc);
    // connect_pair needs sockets of the local protocol, while the writer is given a generic one;
    // release() moves the descriptor over, leaving a single owner to close it.
    ours.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), local.release());
    // Lets the fill loop below end with would_block instead of hanging once the buffer is full.
    ours.non_blocking(true);

    std::size_t prefilled = 0;
    if (c.socketFull) {
      const std::string filler(4096, 'x');
      beast::error_code ec;
      while (!ec) prefilled += ours.write_some(asio::buffer(filler), ec);
      ASSERT_EQ(ec, asio::error::would_block);
    }

    Response res{beast_http::status::ok, 11};
    res.body().assign(c.bodyBytes, 'b');
    res.prepare_payload();
    std::string expected;
    AppendResponseHeader(res, expected);
    expected += res.body();

    // Sized exactly, because asio::read returns once the buffer is full; the filler comes first
    // and is cut off before comparing.
    std::string received(prefilled + expected.size(), '\0');
    // Needs its own thread: ioc.run() occupies this one, and the write cannot finish until the far
    // end is read.
    std::thread reader([&] { asio::read(theirs, asio::buffer(received)); });
    // Starts as an error, so a completion handler that never ran fails the check.
    beast::error_code written = asio::error::fault;
    asio::co_spawn(ioc, WriteResponse(ours, res, /*headerOnly=*/false),
                   [&](std::exception_ptr, beast::error_code ec) { written = ec; });
    ioc.run();
    reader.join();
    EXPECT_FALSE(written) << written.message();
    // A plain comparison keeps a mismatch from printing a body of 1 MiB.
    EXPECT_TRUE(received.substr(prefilled) == expected);
  }
}

}  // namespace
}  // namespace verdane::http
