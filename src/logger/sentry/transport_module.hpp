#pragma once

#include "logger/sentry/transport.hpp"

// What the error-reporting transport module exports, looked up by name. The identity is plain C
// and is compared before anything else is touched; only a module of this very build is then
// asked for a transport, so C++ types may cross (same compiler, same libraries, same headers).
namespace verdane::sentry {

inline constexpr const char kTransportIdentityEntry[] = "verdane_sentry_transport_identity";
inline constexpr const char kNewTransportEntry[] = "verdane_sentry_transport_new";

extern "C" {
// The build identity the module was made with: the version and a digest of the build's inputs.
using TransportIdentityEntry = const char* (*)();
// A new transport owned by the caller, or null when it cannot be made. Never throws.
using NewTransportEntry = Transport* (*)(const TransportOptions* options) noexcept;
}

}  // namespace verdane::sentry
