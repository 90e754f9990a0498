#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "errors/error.hpp"
#include "http/context.hpp"
#include "http/request_arena.hpp"

namespace verdane::http {

namespace beast_http = boost::beast::http;

// The body grew beyond the server's bound.
extern const Error ErrBodyTooLarge;  // "http: request body too large"

// Reads a request's body on demand. The server hands one to each request; a stage that never
// asks for the body (a refused request) leaves it unread, and the server then closes the
// connection instead of reading what the client may still be sending.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body; ErrBodyTooLarge past the server's bound. Reading twice gives the same text.
  virtual boost::asio::awaitable<Result<std::string>> ReadAll() = 0;
  // What ReadAll gives, when that needs no wait: the body arrived whole with the header, or was
  // read before. Null otherwise. A stage with nothing else to wait for then needs no coroutine.
  virtual const Result<std::string>* Arrived() = 0;
  // What a stage has read, or null when none asked for the body; unlike Arrived, it never takes
  // the body itself, so an observer's look changes nothing about the connection.
  virtual const Result<std::string>* IfRead() const { return nullptr; }
};

// Header fields of the requests and replies the server handles: the server gives them memory
// from the exchange's arena; anywhere else they use the heap.
using Fields = beast_http::basic_fields<ArenaAllocator<char>>;
using RequestHeader = beast_http::request_header<Fields>;

struct Request {
  RequestHeader header;
  Context ctx;
  BodyReader* body = nullptr;

  // The target's path: everything before the first "?" ("" counts as "/").
  std::string_view Path() const;
  boost::asio::awaitable<Result<std::string>> ReadBody() const { return body->ReadAll(); }
  const Result<std::string>* BodyIfArrived() const { return body->Arrived(); }
  // The first header field of a known `name` (its letter case aside), or null: what
  // header.find(name) gives, by one pass over the request's few fields comparing the names the
  // parser has already recognised, where find's case-insensitive tree search costs several
  // hundred instructions for a name as long as Authorization.
  const Fields::value_type* FirstField(beast_http::field name) const;
};

using Response = beast_http::response<beast_http::string_body, Fields>;

// A stage of the request pipeline: answers the request by filling the response.
using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// A filter wraps the next stage: it either answers by itself or calls `next`.
using Filter = std::function<Handler(Handler next)>;

// An awaitable that finishes at once, for a stage that answers without waiting: such a stage,
// and one that only picks the next and hands back its awaitable, need no coroutine of their own,
// and a request then costs a coroutine frame fewer for each.
boost::asio::awaitable<void> Answered();

}  // namespace verdane::http
