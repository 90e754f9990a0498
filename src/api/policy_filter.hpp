#pragma once

#include "http/handler.hpp"

namespace verdane::schema {

// The command-policy filter: reads the body into an RPCRequest, admits only allow-listed command
// lines, writes the caller's identity from the token into the parameters, and hands the shaped
// request to `next` through the request context. Refusals are plain-text replies. The handler
// must outlive every request it serves.
//
// It is the schema module's filter, built from that module's steps (agent/schema/policy.hpp),
// but lives with the API: it needs the claims the token check left in the request context as
// well as the allow-list, and the API is the layer above both.
http::Handler Middleware(http::Handler next);

}  // namespace verdane::schema
