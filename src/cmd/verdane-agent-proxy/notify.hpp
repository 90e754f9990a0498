#pragma once

#include <string_view>

namespace verdane::cmd {

// Tells the service manager about a state change ("READY=1", "STOPPING=1") when it asked for
// that through NOTIFY_SOCKET; does nothing otherwise. Failures are ignored: the daemon works the
// same whether or not anybody listens.
void NotifyServiceManager(std::string_view state);

}  // namespace verdane::cmd
