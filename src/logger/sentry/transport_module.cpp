// The entry points of the error-reporting transport module. It is the only part of the program
// that needs TLS, so the TLS libraries are mapped only once a report is about to be sent.

#include <exception>
#include <type_traits>

#include "logger/sentry/build_identity.hpp"
#include "logger/sentry/http_transport.hpp"
#include "logger/sentry/transport_module.hpp"

#define VERDANE_EXPORT __attribute__((visibility("default")))

extern "C" VERDANE_EXPORT const char* verdane_sentry_transport_identity() {
  return verdane::sentry::kBuildIdentity;
}

extern "C" VERDANE_EXPORT verdane::sentry::Transport* verdane_sentry_transport_new(
    const verdane::sentry::TransportOptions* options) noexcept {
  try {
    return verdane::sentry::NewAsioHttpTransport(*options).release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Both entry points keep the types the loader expects.
static_assert(std::is_same_v<decltype(&verdane_sentry_transport_identity),
                             verdane::sentry::TransportIdentityEntry>);
static_assert(
    std::is_same_v<decltype(&verdane_sentry_transport_new), verdane::sentry::NewTransportEntry>);
