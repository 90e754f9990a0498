#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "logger/sentry/transport.hpp"

namespace verdane::sentry {

// Every failure to load the transport module is this kind, with the reason as detail.
extern const Error ErrTransportUnavailable;

// Where the transport module is looked for, in this order: beside the running program (a build
// tree, where tests and a daemon that was never installed find it) and the private directory
// that installation puts it in. Nothing from the environment is consulted.
std::vector<std::string> TransportModulePlaces();

// A transport whose code comes from the module file at the first of `places` that exists,
// loaded when the first delivery is about to be made. When that module is missing, cannot be
// loaded, or belongs to another build, that delivery and every later one fail with the reason.
std::unique_ptr<Transport> NewLoadingTransport(TransportOptions options,
                                               std::vector<std::string> places);

}  // namespace verdane::sentry
