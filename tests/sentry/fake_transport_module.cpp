// Stand-ins for the transport module that the loader must turn away: built once with another
// build identity, once without any entry point, and once as a planted module whose constructor
// leaves a mark, so that a test can tell whether any of its code ran. None may ever be asked for
// a transport.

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

#ifdef VERDANE_FAKE_LEAVES_A_MARK
#include <fcntl.h>
#include <unistd.h>

// Runs the moment the module is opened, before the loader could look at anything in it.
__attribute__((constructor)) static void LeaveAMark() {
  if (const char* mark = std::getenv("VERDANE_PLANTED_MODULE_MARK")) {
    ::close(::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
}
#endif
