#include "http/response_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace verdane::http {
namespace {

namespace beast = boost::beast;

// The header as the HTTP library's own serializer puts it on the wire.
std::string LibraryHeader(Response& res) {
  beast_http::response_serializer<beast_http::string_body, Fields> serializer(res);
  serializer.split(true);
  std::string out;
  beast::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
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
    res.prepare_payload();
    std::string ours;
    AppendResponseHeader(res, ours);
    EXPECT_EQ(ours, LibraryHeader(res));
  }
}

}  // namespace
}  // namespace verdane::http
