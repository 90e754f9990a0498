#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "logger/sentry/transport.hpp"

namespace verdane::sentry {

// Every failure to load the transport module is this kind, with the reason as detail.
extern const Error ErrTransportUnavailable;

// Where the transport module is looked for: the private directory that installation puts it in,
// or, for a program of the build tree itself (a daemon that was never installed, the tests), that
// build's output directory. Both are fixed at build time; nothing from the environment or the
// program's own location is consulted.
std::vector<std::string> TransportModulePlaces();

// A transport whose code comes from the module file at the first of `places` that exists,
// loaded when the first delivery is about to be made. When that module is missing, is not
// trusted (see TrustedFilePath; then nothing of it runs), cannot be loaded, or belongs to another
// build, that delivery and every later one fail with the reason.
std::unique_ptr<Transport> NewLoadingTransport(TransportOptions options,
                                               std::vector<std::string> places);

}  // namespace verdane::sentry
