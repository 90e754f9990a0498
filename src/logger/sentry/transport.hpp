#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace verdane::sentry {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// Only what the client acts on.
struct HttpResponse {
  long status = 0;
  std::string retryAfter;
  std::string rateLimits;  // X-Sentry-Rate-Limits
};

// Delivers one request at a time for the client's background sender.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fails when the service cannot be reached, does not answer in time, or the transport was
  // aborted.
  virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;
  // Makes a running Send return at once and every later one fail. Safe from any thread.
  virtual void Abort() = 0;
};

struct TransportOptions {
  // Longest time one delivery may take, from the host-name lookup to the reply's header.
  std::chrono::milliseconds timeout{10000};
  // Directory of trusted CA certificates under their hash names (as `openssl rehash` lays
  // them out); empty means the system's store.
  std::string caDirectory;
};

// A POST over HTTP or HTTPS (certificate and host name verified), through the proxy the
// environment names, on an event loop of the calling thread's own. Its code, and with it the TLS
// libraries, is a module of its own that is loaded when the first delivery is about to be made
// (see transport_loader.hpp); a process that never reports never maps them.
Result<std::unique_ptr<Transport>> NewHttpTransport(TransportOptions options);

}  // namespace verdane::sentry
