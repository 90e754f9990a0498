#pragma once

// Runs one request through a handler in-process, with a body given as text, for tests of
// filters and handlers that need no sockets.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/handler.hpp"

namespace verdane::testing {

// A body that is either the given text or, past `limit`, the server's too-large failure. It
// arrives whole with the header, as a small body usually does, unless `arrivesLater` is set:
// then a stage must wait for it, as for one still on its way.
class TextBody final : public http::BodyReader {
 public:
  explicit TextBody(std::string text, std::size_t limit = 1 << 20)
      : text_(std::move(text)), limit_(limit) {}
  boost::asio::awaitable<Result<std::string>> ReadAll() override { co_return *Take(); }
  const Result<std::string>* Arrived() override {
    return result_ || !arrivesLater ? Take() : nullptr;
  }
  bool arrivesLater = false;
  int reads = 0;  // how many times a stage took the body

 private:
  const Result<std::string>* Take() {
    ++reads;
    if (!result_) {
      result_ = text_.size() > limit_ ? Result<std::string>(Fail(http::ErrBodyTooLarge))
                                      : Result<std::string>(text_);
    }
    return &*result_;
  }

  std::string text_;
  std::size_t limit_;
  std::optional<Result<std::string>> result_;
};

struct Exchange {
  http::Request request;
  http::Response response{http::beast_http::status::ok, 11};
  TextBody body;

  explicit Exchange(std::string bodyText, std::size_t limit = 1 << 20)
      : body(std::move(bodyText), limit) {
    // The request points at this object's own body, so an Exchange never moves.
    request.header.method(http::beast_http::verb::post);
    request.header.target("/api/v1/rpc");
    request.body = &body;
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs `handler` to its end on a private io_context.
  void Run(const http::Handler& handler) {
    boost::asio::io_context ioc;
    auto done = boost::asio::co_spawn(ioc, handler(request, response), boost::asio::use_future);
    ioc.run();
    done.get();
  }
};

}  // namespace verdane::testing
