#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <netdb.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logger/sentry/http_transport.hpp"
#include "logger/sentry/proxy.hpp"
#include "logger/sentry/url.hpp"

namespace verdane::sentry {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Reply header blocks past this are not a collector's.
constexpr std::size_t kMaxReplyHeader = 64 * 1024;
constexpr const char* kDefaultProxyPort = "1080";

Error IoError(const boost::system::error_code& ec, std::string_view what) {
  return Error::FromCode(ec, fmt::format("{}: {}", what, ec.message()));
}

// ---- host-name lookup ----

// A lookup runs on a thread of its own that nobody joins: getaddrinfo cannot be cancelled, and a
// delivery given up at exit must not wait for a slow name server. The thread owns a share of
// this record, so an abandoned lookup finishes into it harmlessly and frees it.
struct Lookup {
  std::mutex mutex;
  int status = 0;
  Endpoints endpoints;
  int ready = -1;  // an eventfd the lookup writes once the result is in

  ~Lookup() {
    if (ready >= 0) ::close(ready);
  }
};

void RunLookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  {
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    for (addrinfo* a = found; status == 0 && a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        lookup->endpoints.push_back(endpoint);
      }
    }
  }
  if (found != nullptr) ::freeaddrinfo(found);
  const std::uint64_t one = 1;
  (void)!::write(lookup->ready, &one, sizeof(one));
}

asio::awaitable<Result<Endpoints>> Resolve(const std::string& host, const std::string& port) {
  std::uint16_t number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(address, number)};

  auto lookup = std::make_shared<Lookup>();
  lookup->ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int watched = lookup->ready < 0 ? -1 : ::fcntl(lookup->ready, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    co_return Fail(Error::FromCode(std::error_code(errno, std::system_category()),
                                   "cannot start host-name lookup"));
  }
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watched);
  try {
    std::thread(RunLookup, lookup, host, port).detach();
  } catch (const std::system_error& error) {
    co_return Fail(Error::FromCode(error.code(), "cannot start host-name lookup"));
  }
  auto [waitEc] = co_await ready.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
  if (waitEc) co_return Fail(IoError(waitEc, "host-name lookup failed"));
  std::lock_guard lock(lookup->mutex);
  if (lookup->status != 0) {
    co_return Fail(Error::New(
        fmt::format("cannot resolve host \"{}\": {}", host, ::gai_strerror(lookup->status))));
  }
  if (lookup->endpoints.empty()) {
    co_return Fail(Error::New(fmt::format("host \"{}\" has no address", host)));
  }
  co_return std::move(lookup->endpoints);
}

// Callers pass named values, never temporaries: GCC 12 mishandles temporaries that live across a
// co_await.
asio::awaitable<Status> Connect(tcp::socket& socket, const Url& where, const std::string& port) {
  auto endpoints = co_await Resolve(where.host, port);
  if (!endpoints) co_return Fail(endpoints.error());
  auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, kTuple);
  if (ec) co_return Fail(IoError(ec, fmt::format("cannot connect to {}", where.Authority(port))));
  co_return Status{};
}

// ---- HTTP ----

std::string DefaultPort(const Url& url) {
  return url.scheme == "https" ? "443" : "80";
}

// Reads reply header blocks until a final one; the body is not needed.
template <class Stream>
asio::awaitable<Result<HttpResponse>> ReadReply(Stream& stream, beast::flat_buffer& buffer) {
  while (true) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kMaxReplyHeader);
    auto [ec, bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) co_return Fail(IoError(ec, "no reply"));
    const auto& head = parser.get();
    if (head.result_int() / 100 == 1) continue;  // an interim reply such as 100 Continue
    HttpResponse response;
    response.status = head.result_int();
    response.retryAfter = std::string(head[http::field::retry_after]);
    response.rateLimits = std::string(head["X-Sentry-Rate-Limits"]);
    co_return response;
  }
}

template <class Stream>
asio::awaitable<Result<HttpResponse>> Exchange(Stream& stream,
                                               http::request<http::string_body>& message) {
  beast::flat_buffer buffer(kMaxReplyHeader);
  auto [writeEc, written] = co_await http::async_write(stream, message, kTuple);
  // A collector may answer (a refusal, say) and close before taking the whole body; its reply
  // is still the answer.
  auto reply = co_await ReadReply(stream, buffer);
  if (!reply && writeEc) co_return Fail(IoError(writeEc, "cannot send request"));
  co_return reply;
}

http::request<http::string_body> Message(const HttpRequest& request, const Url& url,
                                         const std::optional<Url>& proxy) {
  const bool viaProxy = proxy && url.scheme == "http";
  // Through a proxy a plain-HTTP request names its whole address.
  const std::string target =
      viaProxy ? fmt::format("{}://{}{}", url.scheme, url.Authority(url.port), url.target)
               : url.target;
  http::request<http::string_body> message(http::verb::post, target, 11);
  message.set(http::field::host, url.Authority(url.port));
  for (const std::string& header : request.headers) {
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string_view value = std::string_view(header).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    message.insert(std::string_view(header).substr(0, colon), value);
  }
  if (viaProxy) {
    if (auto credentials = ProxyAuthorization(*proxy); !credentials.empty()) {
      message.set(http::field::proxy_authorization, credentials);
    }
  }
  message.set(http::field::connection, "close");
  message.body() = request.body;
  message.prepare_payload();
  return message;
}

// Asks an HTTP proxy for a tunnel to the collector; TLS then runs end to end through it.
asio::awaitable<Status> OpenTunnel(tcp::socket& socket, const Url& proxy, const Url& url) {
  const std::string authority = url.Authority(url.PortOr(DefaultPort(url)));
  http::request<http::empty_body> connect(http::verb::connect, authority, 11);
  connect.set(http::field::host, authority);
  if (auto credentials = ProxyAuthorization(proxy); !credentials.empty()) {
    connect.set(http::field::proxy_authorization, credentials);
  }
  auto [writeEc, written] = co_await http::async_write(socket, connect, kTuple);
  if (writeEc) co_return Fail(IoError(writeEc, "cannot ask the proxy for a tunnel"));
  beast::flat_buffer buffer(kMaxReplyHeader);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxReplyHeader);
  parser.skip(true);  // a reply to CONNECT has no body: what follows belongs to the tunnel
  auto [readEc, bytes] = co_await http::async_read_header(socket, buffer, parser, kTuple);
  if (readEc) co_return Fail(IoError(readEc, "no reply from the proxy"));
  if (parser.get().result_int() / 100 != 2) {
    co_return Fail(
        Error::New(fmt::format("proxy refused the tunnel: status {}", parser.get().result_int())));
  }
  // The collector speaks only after our TLS hello, so anything here is not from it.
  if (buffer.size() != 0) co_return Fail(Error::New("proxy sent data before the tunnel opened"));
  co_return Status{};
}

asio::awaitable<Result<HttpResponse>> Deliver(const HttpRequest& request, const Url& url,
                                              std::optional<Url> proxy, ssl::context* tls) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const Url& first = proxy ? *proxy : url;
  const std::string port = first.PortOr(proxy ? kDefaultProxyPort : DefaultPort(url));
  if (auto connected = co_await Connect(socket, first, port); !connected) {
    co_return Fail(connected.error());
  }
  auto message = Message(request, url, proxy);
  if (url.scheme == "http") co_return co_await Exchange(socket, message);

  if (proxy) {
    if (auto tunnel = co_await OpenTunnel(socket, *proxy, url); !tunnel) {
      co_return Fail(tunnel.error());
    }
  }
  ssl::stream<tcp::socket&> stream(socket, *tls);
  SSL* session = stream.native_handle();
  // The certificate must name the host (or address) the DSN names.
  if (SSL_set1_host(session, url.host.c_str()) != 1) {
    co_return Fail(Error::New("cannot set the expected host name"));
  }
  // The hello names the server only by host name, never by address.
  boost::system::error_code notAddress;
  (void)asio::ip::make_address(url.host, notAddress);
  if (notAddress && SSL_set_tlsext_host_name(session, url.host.c_str()) != 1) {
    co_return Fail(Error::New("cannot set the server name"));
  }
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) {
    const long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
      co_return Fail(Error::FromCode(
          ec, fmt::format("certificate not trusted: {}", X509_verify_cert_error_string(verified))));
    }
    co_return Fail(IoError(ec, "TLS handshake failed"));
  }
  co_return co_await Exchange(stream, message);
}

Result<std::unique_ptr<ssl::context>> NewTlsContext(const std::string& caDirectory) {
  boost::system::error_code ec;
  std::unique_ptr<ssl::context> context;
  try {
    context = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& error) {
    return Fail(IoError(error.code(), "cannot set up TLS"));
  }
  SSL_CTX* native = context->native_handle();
  // The same floor the system's OpenSSL configuration sets, which this process does not read.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_security_level(native, 2);
  context->set_verify_mode(ssl::verify_peer, ec);
  // Trusted certificates come from a hashed directory one by one as a chain needs them, rather
  // than the whole bundle parsed into memory up front.
  X509_LOOKUP* lookup =
      X509_STORE_add_lookup(SSL_CTX_get_cert_store(native), X509_LOOKUP_hash_dir());
  const bool added =
      lookup != nullptr &&
      (caDirectory.empty()
           ? X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT)
           : X509_LOOKUP_add_dir(lookup, caDirectory.c_str(), X509_FILETYPE_PEM)) == 1;
  if (ec || !added) return Fail(Error::New("cannot set up certificate verification"));
  return context;
}

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(TransportOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> Send(const HttpRequest& request) override {
    auto url = ParseUrl(request.url, "http");
    if (!url) return Fail(url.error());
    if (url->scheme != "http" && url->scheme != "https") {
      return Fail(Error::New(fmt::format("unsupported scheme \"{}\"", url->scheme)));
    }
    auto proxy = ProxyFor(*url, [](const char* name) { return std::getenv(name); });
    if (!proxy) return Fail(proxy.error());
    if (url->scheme == "https" && !tls_) {
      auto tls = NewTlsContext(options_.caDirectory);
      if (!tls) return Fail(tls.error());
      tls_ = std::move(*tls);
    }

    std::optional<Result<HttpResponse>> outcome;
    // Everything the delivery holds (sockets, a lookup's wait) lives on this context and goes
    // with it, however the delivery ends.
    asio::io_context ioc(1);
    {
      std::lock_guard lock(mutex_);
      if (aborted_) return Fail(Error::New("transport closed"));
      running_ = &ioc;
    }
    asio::co_spawn(ioc, Deliver(request, *url, std::move(*proxy), tls_.get()),
                   [&outcome](std::exception_ptr failure, Result<HttpResponse> result) {
                     outcome = failure ? Fail(Error::New("delivery failed")) : std::move(result);
                   });
    ioc.run_for(options_.timeout);
    bool aborted = false;
    {
      std::lock_guard lock(mutex_);
      running_ = nullptr;
      aborted = aborted_;
    }
    if (outcome) return std::move(*outcome);
    return Fail(Error::New(aborted ? "transfer aborted" : "transfer timed out"));
  }

  void Abort() override {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (running_ != nullptr) running_->stop();
  }

 private:
  const TransportOptions options_;
  std::unique_ptr<ssl::context> tls_;  // made at the first https delivery; sender thread only
  std::mutex mutex_;
  bool aborted_ = false;
  asio::io_context* running_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> NewAsioHttpTransport(TransportOptions options) {
  return std::make_unique<HttpTransport>(std::move(options));
}

}  // namespace verdane::sentry
