#pragma once

#include <string_view>

#include "http/handler.hpp"

namespace verdane::http {

// The plain-text error reply: `text` and a line feed, unescaped, as text/plain with nosniff.
void sendPlainError(Response& res, std::string_view text, beast_http::status status);

}  // namespace verdane::http
