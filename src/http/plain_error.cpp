/*
 * Turns a reply into an error in place: an earlier Content-Length would not match the new body,
 * other fields stay.
 */
#include "http/plain_error.hpp"

namespace verdane::http {

void sendPlainError(Response& res, std::string_view text, beast_http::status status) {
  res.erase(beast_http::field::content_length);
  res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body().assign(text);
  res.body().push_back('\n');
}

}  // namespace verdane::http
