#pragma once

#include <chrono>

#include "metrics/metrics.hpp"

namespace verdane::agent {

// How a request's call to the agent went, for the request's access-log line. The access log puts
// one in the request's context; the agent client, told to note calls, fills it when the call
// ends. Written and read on the request's own thread only, after the context is made: hence the
// mutable members of a value the context holds as const.
struct CallNote {
  mutable bool made = false;
  mutable metrics::AgentOutcome outcome = metrics::AgentOutcome::Success;
  mutable std::chrono::nanoseconds took{0};
};

struct CallNoteKey {
  using Value = CallNote;
};

}  // namespace verdane::agent
