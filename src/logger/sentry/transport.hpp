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

// A POST over libcurl that gives up after `timeout` in total.
Result<std::unique_ptr<Transport>> NewCurlTransport(std::chrono::milliseconds timeout);

}  // namespace verdane::sentry
