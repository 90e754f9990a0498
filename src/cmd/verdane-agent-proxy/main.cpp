#include "cmd/verdane-agent-proxy/run.hpp"

int main() {
  return verdane::cmd::Run();
}
