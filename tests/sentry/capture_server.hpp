#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace verdane::sentrytest {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// How the server answers: with a status and headers, or not at all.
struct CaptureReply {
  int status = 200;
  std::vector<std::string> headers;  // "Name: value"
  bool answer = true;
};

// Certificate chain and key files (PEM) for serving HTTPS instead of plain HTTP.
struct CaptureTls {
  std::string certificateFile;
  std::string keyFile;
};

// A blocking HTTP/1.1 server on loopback that records every request and answers each with the
// configured reply, or never answers at all.
class CaptureServer {
 public:
  using Reply = CaptureReply;

  explicit CaptureServer(Reply reply = Reply(), std::optional<CaptureTls> tls = std::nullopt);
  ~CaptureServer();

  int port() const { return port_; }
  std::string Dsn(const std::string& key = "public", const std::string& project = "42") const;
  void SetReply(Reply reply);
  std::vector<CapturedRequest> Requests();
  // Waits (bounded, for a slow machine) until `count` requests have arrived.
  bool WaitFor(std::size_t count);

 private:
  void Serve();

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Reply reply_;
  std::vector<CapturedRequest> requests_;
  std::vector<int> held_;                        // connections left unanswered
  std::shared_ptr<void> tls_;                    // an SSL_CTX when serving HTTPS
  std::vector<std::shared_ptr<void>> sessions_;  // TLS sessions of held connections
  std::thread thread_;
};

}  // namespace verdane::sentrytest
