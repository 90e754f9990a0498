#pragma once

#include "http/handler.hpp"

namespace verdane::http {

// True when a request header may be served as it is framed. False for framing that another
// server on the way could read differently: a transfer coding other than a lone "chunked", any
// transfer coding under HTTP/1.0, and an HTTP/1.1 request without exactly one valid Host field
// (any version: two Host fields or an invalid value). Such a request gets the malformed-request
// reply and its connection is closed.
bool HasSoundFraming(const RequestHeader& header);

}  // namespace verdane::http
