/*
 * Records what an HTTP client sends to a loopback port and answers with a configurable reply, over
 * plain TCP or TLS. The constructor binds the socket and starts one thread, which accepts
 * connections one after another, reads a single request from each, stores it and then replies or
 * keeps the connection open. The reply and the stored requests are shared with the test thread
 * under one mutex, and a condition variable wakes a waiting test. The destructor ends the thread
 * before it closes the sockets.
 */
#include "sentry/capture_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

namespace verdane::sentrytest {

namespace {

using Receive = std::function<long(char*, std::size_t)>;

// Returns false when the stream ends, fails or times out before the blank line or before the
// announced body length; `request` may then be partly filled.
bool ReadRequest(const Receive& recv, CapturedRequest& request) {
  std::string data;
  char chunk[4096];
  std::size_t headerEnd = std::string::npos;
  // The whole buffer is searched after each read because the four end bytes may be split between
  // two reads.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = recv(chunk, sizeof(chunk));
    if (n <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, headerEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  // For "POST /api/42/envelope/ HTTP/1.1" the spaces are at 4 and 22, so the target is the 17
  // characters from 5.
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    // The last header line has no line end within `head`, so this yields npos and the loop stops
    // after that line.
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers[name] = value;
  }
  const std::size_t length =
      request.headers.contains("content-length")
          ? std::strtoul(request.headers["content-length"].c_str(), nullptr, 10)
          : 0;
  // Bytes read past the blank line already belong to the body; the loop below fetches only the
  // rest.
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < length) {
    const long n = recv(chunk, sizeof(chunk));
    if (n <= 0) return false;
    request.body.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

CaptureServer::CaptureServer(Reply reply, std::optional<CaptureTls> tls)
    : reply_(std::move(reply)) {
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    tls_.reset(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, tls->certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("capture server cannot load its certificate");
    }
    // TLS writes go through write(), which would end the test on a client gone early.
    std::signal(SIGPIPE, SIG_IGN);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("capture server cannot listen");
  }
  // Binding to port 0 lets the system pick a free port, which has to be read back here.
  socklen_t size = sizeof(address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // Started last, because Serve uses the listener, the TLS context and the reply set up above.
  thread_ = std::thread([this] { Serve(); });
}

CaptureServer::~CaptureServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown makes the blocked accept4 fail so that the thread can end. The join must precede
  // the loop over `held_`, which the thread changes without the mutex.
  thread_.join();
  ::close(listener_);
  for (int fd : held_) ::close(fd);
}

std::string CaptureServer::Dsn(const std::string& key, const std::string& project) const {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, port_, project);
}

void CaptureServer::SetReply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<CapturedRequest> CaptureServer::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool CaptureServer::WaitFor(std::size_t count) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return requests_.size() >= count; });
}

void CaptureServer::Serve() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client that stalls for five seconds makes the read fail, so it cannot block the loop and
    // the destructor's join forever.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::shared_ptr<void> session;
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(static_cast<SSL_CTX*>(tls_.get()));
      session.reset(ssl, [](void* s) { SSL_free(static_cast<SSL*>(s)); });
      // A client that refuses the certificate ends here, with nothing recorded.
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        ::close(fd);
        continue;
      }
    }
    const Receive receive = [fd, ssl](char* data, std::size_t size) -> long {
      if (ssl != nullptr) return SSL_read(ssl, data, static_cast<int>(size));
      return ::recv(fd, data, size, 0);
    };
    CapturedRequest request;
    const bool complete = ReadRequest(receive, request);
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
      // Stored before the answer is sent, so a client that has its answer can rely on Requests()
      // containing the request.
      if (complete) requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    if (!reply.answer) {
      // The descriptor stays open so that the client keeps waiting, while the loop goes on to
      // accept others.
      held_.push_back(fd);
      if (session) sessions_.push_back(std::move(session));
      continue;
    }
    std::string answer = fmt::format(
        "HTTP/1.1 {} Status\r\nContent-Length: 2\r\nConnection: close\r\n", reply.status);
    for (const std::string& header : reply.headers) answer += header + "\r\n";
    // This is plain text, not a format string: the braces are the two-byte body that
    // Content-Length announces.
    answer += "\r\n{}";
    if (ssl != nullptr) {
      (void)SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    } else {
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

}  // namespace verdane::sentrytest
