// Stand-ins for the transport module that the loader must turn away: built once with another
// build identity, and once without any entry point. Neither may ever be asked for a transport.

#include <cstdlib>

#include "logger/sentry/transport_module.hpp"

#ifdef VERDANE_FAKE_IDENTITY
extern "C" __attribute__((visibility("default"))) const char* verdane_sentry_transport_identity() {
  return VERDANE_FAKE_IDENTITY;
}

extern "C" __attribute__((visibility("default"))) verdane::sentry::Transport*
verdane_sentry_transport_new(const verdane::sentry::TransportOptions*) noexcept {
  std::abort();
}
#endif
