/*
 * Opens the listening sockets, either by taking over the one systemd passed in or by resolving an
 * address and binding it. OpenListeners returns one acceptor per executor in the second case, all
 * on one kernel socket through separate descriptors, but a single acceptor on the first executor
 * under socket activation. The metrics listener goes through the same resolve, bind and listen
 * steps. Failures come back as a Result whose text gains a prefix at each level, and descriptors
 * not yet owned by an acceptor are closed by hand.
 */
#include "cmd/verdane-agent-proxy/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.hpp"

namespace verdane::cmd {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Under systemd's protocol the passed descriptors begin at 3.
constexpr int kActivationFd = 3;

// An unset variable and an empty one look the same to the callers. The view points into the
// environment and copies nothing.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

// The system's own ceiling, so that raising net.core.somaxconn takes effect without a rebuild.
// Kernels before 4.1 kept the backlog in 16 bits, hence the cap.
int MaxListenBacklog() {
  // Read with plain system calls: a stream here would set up the locale machinery at every start.
  const int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SOMAXCONN;
  char text[32];
  // One byte is held back for the terminator that strtol needs.
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return SOMAXCONN;
  text[got] = '\0';
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so a value left from
  // before would look like a failure.
  errno = 0;
  const long configured = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || configured <= 0) return SOMAXCONN;
  // 4096 stays 4096, while 1000000 becomes 65535.
  return static_cast<int>(std::min(configured, 65535L));
}

// Has to be called right after the failing call, before a close can replace errno.
std::error_code LastError() {
  return std::error_code(errno, std::system_category());
}

// Splits "host:port" the way the address rule demands: a bracketed host may hold colons, a bare
// one may not (so a bare IPv6 literal is refused rather than guessed at).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("address {}: {}", address, why)));
  };
  // In "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port text starts
  // at index 6.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return fail("missing port in address");
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  // Split at the last colon: ":8080" gives an empty host, while "::1:80" leaves "::1" as host and
  // is refused below for its colons.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// Accepts one to five digits and nothing else, no sign or blank. Port 0 passes, and the kernel
// then picks a free port when the socket is bound.
Result<unsigned short> ParsePort(std::string_view text) {
  unsigned value = 0;
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') ok = false;
    // Unsigned arithmetic may wrap on long input without harm, since `ok` is already false for
    // more than five characters. "70000" passes the length test and fails the range test.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > 65535) return Fail(Error::New(fmt::format("address {}: invalid port", text)));
  return static_cast<unsigned short>(value);
}

// Resolves the host, preferring IPv4 like the usual "localhost" expectation; an empty host
// listens on every interface.
asio::awaitable<Result<tcp::endpoint>> Resolve(const asio::any_io_executor& executor,
                                               const std::string& host, unsigned short port) {
  // Whether the IPv6 wildcard takes IPv4 connections too depends on the system's default for
  // IPV6_V6ONLY, as the option is not set here.
  if (host.empty()) co_return tcp::endpoint(tcp::v6(), port);
  boost::system::error_code ec;
  // A numeric address is used as it is, without a lookup.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(literal, port);
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(Error::FromCode(rec, fmt::format("lookup {}: {}", host, rec.message())));
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    if (!chosen || (entry.endpoint().address().is_v4() && !chosen->address().is_v4())) {
      chosen = entry.endpoint();
    }
  }
  if (!chosen) co_return Fail(Error::New(fmt::format("lookup {}: no such host", host)));
  co_return *chosen;
}

// The endpoint "host:port" names; failures read "listen tcp: ...".
asio::awaitable<Result<tcp::endpoint>> ResolveListenAddress(const asio::any_io_executor& executor,
                                                            std::string_view address) {
  // `address` is a view and `executor` a reference, and the coroutine may be suspended during the
  // lookup, so the caller must keep both alive until it finishes. Both callers await it at once
  // with strings of their own.
  auto fail = [](const Error& cause) {
    return Fail(Error::Wrap(cause, "listen tcp: " + cause.Text()));
  };
  auto parts = SplitHostPort(address);
  if (!parts) co_return fail(parts.error());
  auto portNumber = ParsePort(parts->second);
  if (!portNumber) co_return fail(portNumber.error());
  auto endpoint = co_await Resolve(executor, parts->first, *portNumber);
  if (!endpoint) co_return fail(endpoint.error());
  co_return *endpoint;
}

// Without SO_REUSEPORT: the kernel then refuses the bind while any other socket listens on the
// address, so a second daemon (or any other process) can never take a share of its connections.
Result<http::Acceptor> ListenTcp(const asio::any_io_executor& executor,
                                 const tcp::endpoint& endpoint, const std::string& address) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so on failure this names the call that
  // failed, as in "listen tcp :80: bind: ...".
  std::string_view step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    // Lets a restarted process bind while connections of the former one are still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(MaxListenBacklog(), ec);
  }
  if (ec) {
    return Fail(
        Error::FromCode(ec, fmt::format("listen tcp {}: {}: {}", address, step, ec.message())));
  }
  int family = endpoint.protocol().family();
  // Callers get a protocol-neutral acceptor, the type that can hold an inherited UNIX socket as
  // well. release() gives up the descriptor without closing it, so the socket goes on listening
  // under its new owner.
  http::Acceptor generic(executor);
  generic.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), acceptor.release(), ec);
  if (ec) return Fail(Error::FromCode(ec, fmt::format("listen tcp {}: {}", address, ec.message())));
  return generic;
}

// Another descriptor of the same listening socket, watched by `executor`'s own event loop: every
// thread accepts from the one socket, so the address stays exclusively this process's.
Result<http::Acceptor> ShareListener(const asio::any_io_executor& executor,
                                     http::Acceptor& listener, int family,
                                     const std::string& address) {
  // An acceptor closes its descriptor when it goes, so each needs one of its own. The duplicate
  // refers to the same open socket, already bound and listening, and those steps are not repeated.
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    auto code = LastError();
    return Fail(
        Error::FromCode(code, fmt::format("listen tcp {}: dup: {}", address, code.message())));
  }
  http::Acceptor shared(executor);
  boost::system::error_code ec;
  shared.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), fd, ec);
  // The acceptor owns the descriptor only once assign succeeds; until then it has to be closed
  // here.
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec, fmt::format("listen tcp {}: {}", address, ec.message())));
  }
  return shared;
}

}  // namespace

bool isSocketActivated() {
  // The variables can be inherited by a child process they were not meant for, which the process
  // id rules out. Exactly one descriptor is accepted: with LISTEN_FDS at "2" the caller opens its
  // own listener instead.
  return Env("LISTEN_PID") == std::to_string(::getpid()) && Env("LISTEN_FDS") == "1";
}

Result<http::Acceptor> getSocketActivationListener(const asio::any_io_executor& executor) {
  std::string_view names = Env("LISTEN_FDNAMES");
  // Used in error messages only. The names are separated by colons, so "api:extra" gives "api".
  std::string name = names.empty() ? "unknown" : std::string(names.substr(0, names.find(':')));
  auto fail = [&](std::error_code code, std::string_view cause) {
    return Fail(
        Error::FromCode(code, fmt::format("failed to create file listener from fd {} ({}): {}",
                                          kActivationFd, name, cause)));
  };

  // Work on a duplicate, so the inherited descriptor itself is left as the service manager set it.
  int fd = ::fcntl(kActivationFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    auto code = LastError();
    return fail(code, code.message());
  }
  auto checkOption = [&](int option, int& value) {
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0;
  };
  int type = 0;
  int domain = 0;
  int protocol = 0;
  // The inherited descriptor may be of any kind, so the kernel is asked. The answers also supply
  // the protocol that assign needs below.
  if (!checkOption(SO_TYPE, type) || !checkOption(SO_DOMAIN, domain) ||
      !checkOption(SO_PROTOCOL, protocol)) {
    // Taken before the close, which may change errno.
    auto code = LastError();
    ::close(fd);
    return fail(code, code.message());
  }
  if (type != SOCK_STREAM || (domain != AF_INET && domain != AF_INET6 && domain != AF_UNIX)) {
    ::close(fd);
    auto code = std::make_error_code(std::errc::protocol_not_supported);
    return fail(code, "not a TCP or UNIX stream socket");
  }
  http::Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::generic::stream_protocol(domain, protocol), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec, ec.message());
  }
  return acceptor;
}

asio::awaitable<Result<std::vector<http::Acceptor>>> OpenListeners(
    std::vector<asio::any_io_executor> executors, std::string host, std::int64_t port) {
  // `executors` must not be empty, as front() is taken without a check. The parameters are held by
  // value because the coroutine outlives the call expression that starts it.
  auto& log = logger::S();
  const asio::any_io_executor& executor = executors.front();
  std::vector<http::Acceptor> acceptors;
  // With activation the socket is already bound, so host and port are ignored, and the executors
  // after the first get no acceptor.
  if (isSocketActivated()) {
    log.Info("Using systemd socket activation");
    auto acceptor = getSocketActivationListener(executor);
    if (!acceptor) {
      co_return Fail(Error::Wrap(acceptor.error(), "failed to get socket activation listener: " +
                                                       acceptor.error().Text()));
    }
    acceptors.push_back(std::move(*acceptor));
  } else {
    // An IPv6 host has to come with its brackets: "[::1]" and 8080 make "[::1]:8080", while a bare
    // "::1" is refused. A port outside 0 to 65535 is refused by ParsePort.
    std::string address = fmt::format("{}:{}", host, port);
    auto wrap = [](const Error& cause) {
      return Fail(Error::Wrap(cause, "failed to create listener: " + cause.Text()));
    };
    auto endpoint = co_await ResolveListenAddress(executor, address);
    if (!endpoint) co_return wrap(endpoint.error());
    auto listener = ListenTcp(executor, *endpoint, address);
    if (!listener) co_return wrap(listener.error());
    acceptors.push_back(std::move(*listener));
    // Each further thread accepts from the same socket through a descriptor of its own, so that
    // no thread wakes another to hand a connection over.
    for (std::size_t i = 1; i < executors.size(); ++i) {
      auto shared =
          ShareListener(executors[i], acceptors.front(), endpoint->protocol().family(), address);
      // Returning here destroys the vector, which closes the acceptors opened so far.
      if (!shared) co_return wrap(shared.error());
      acceptors.push_back(std::move(*shared));
    }
  }
  // Asks the socket rather than printing the configured address, so a port of 0 shows up as the
  // one the kernel chose.
  log.Infof("Listening on {}", LocalAddress(acceptors.front()));
  co_return acceptors;
}

asio::awaitable<Result<http::Acceptor>> OpenMetricsListener(asio::any_io_executor executor,
                                                            std::string address) {
  // `address` is a whole "host:port" here and is split by the same rules as the main one. There is
  // one acceptor, on the given executor.
  auto wrap = [](const Error& cause) {
    return Fail(Error::Wrap(cause, "failed to create metrics listener: " + cause.Text()));
  };
  auto endpoint = co_await ResolveListenAddress(executor, address);
  if (!endpoint) co_return wrap(endpoint.error());
  auto acceptor = ListenTcp(executor, *endpoint, address);
  if (!acceptor) co_return wrap(acceptor.error());
  logger::S().Infof("Serving metrics on {}", LocalAddress(*acceptor));
  co_return std::move(*acceptor);
}

std::string LocalAddress(const http::Acceptor& acceptor) {
  // Large enough for the address of any socket family.
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  // native_handle is not a const member, hence the cast; getsockname only reads the socket.
  if (::getsockname(const_cast<http::Acceptor&>(acceptor).native_handle(), addr, &length) != 0) {
    return "?";
  }
  char text[INET6_ADDRSTRLEN] = {};
  switch (storage.ss_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<sockaddr_in*>(addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      return fmt::format("{}:{}", text, ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
      // Bracketed, the form that SplitHostPort reads back.
      return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<sockaddr_un*>(addr);
      // The returned length covers the family field and the bytes of the name, so an unnamed
      // socket gives an empty path. For "/run/a" it counts seven path bytes, the last being the
      // terminator that the loop below drops.
      std::size_t pathLength = length - offsetof(sockaddr_un, sun_path);
      std::string path(un->sun_path, pathLength);
      if (!path.empty() && path.front() == '\0') path.front() = '@';  // abstract namespace
      while (!path.empty() && path.back() == '\0') path.pop_back();
      return path;
    }
    default:
      return "?";
  }
}

}  // namespace verdane::cmd
