#pragma once

#include <memory>

#include "logger/sentry/transport.hpp"

namespace verdane::sentry {

// The transport itself, over Beast and Asio's OpenSSL streams. Only the transport module links
// it; everything else goes through NewHttpTransport, which loads that module when needed.
std::unique_ptr<Transport> NewAsioHttpTransport(TransportOptions options);

}  // namespace verdane::sentry
