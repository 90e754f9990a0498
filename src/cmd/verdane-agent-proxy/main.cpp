#include <sys/prctl.h>

#include "cmd/verdane-agent-proxy/run.hpp"

int main() {
  // The process holds the signing secrets: no core file, and no ptrace or /proc/<pid>/mem
  // reads by other processes running as the same user.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return verdane::cmd::Run();
}
