#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "http/server.hpp"

namespace verdane::cmd {

// True when the service manager handed this very process exactly one socket.
bool isSocketActivated();

// The socket passed as descriptor 3, used as it is (no bind, no listen).
Result<http::Acceptor> getSocketActivationListener(const boost::asio::any_io_executor& executor);

// The serving task's opening step: the activation socket when there is one (a single listener,
// on the first executor), else one TCP listening socket on "<host>:<port>", bound without
// SO_REUSEPORT so that the address is this process's alone, with one acceptor on it per executor
// (each a descriptor of its own on that socket). Logs which it took and the address.
boost::asio::awaitable<Result<std::vector<http::Acceptor>>> OpenListeners(
    std::vector<boost::asio::any_io_executor> executors, std::string host, std::int64_t port);

// One TCP listener on `address` ("host:port", the same rule as the main listener's), for the
// metrics. Logs the address it listens on.
boost::asio::awaitable<Result<http::Acceptor>> OpenMetricsListener(
    boost::asio::any_io_executor executor, std::string address);

// "host:port" for TCP ("[v6]:port" for IPv6), the path for a UNIX socket.
std::string LocalAddress(const http::Acceptor& acceptor);

}  // namespace verdane::cmd
