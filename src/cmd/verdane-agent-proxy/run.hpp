#pragma once

namespace verdane::cmd {

// The whole life of the daemon: startup, serving, graceful shutdown, clean-ups. Returns the exit
// status.
int Run();

}  // namespace verdane::cmd
