"""The fault schedule: what is injected, how often, and which error-level log lines each fault
may cause. An error line that no fault window explains fails the run."""

import re
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Fault:
    name: str
    first_at: float  # seconds after the load starts
    period: float  # then again every this many seconds
    # Error-level messages (the text after the level) this fault may produce while it lasts.
    allowed_errors: tuple = field(default_factory=tuple)


# Each fault recurs several times a minute; their offsets keep them from always coinciding, but
# they do overlap now and then, which is part of the point.
SCHEDULE = (
    Fault("secret-rotation", 3.0, 11.0),
    Fault(
        "agent-restart",
        6.0,
        12.0,
        (
            # Calls while the socket is gone cannot dial...
            re.compile(r"Failed to execute command: failed to create new connection: "),
            # ...and a call whose line was on a connection the agent closed fails with it.
            re.compile(r"Failed to execute command: agent is unreachable: broken connection: "),
        ),
    ),
    Fault("slow-agent-reply", 1.0, 5.0),
    Fault("client-gone-mid-request", 2.0, 4.0),
    Fault("oversized-body", 0.5, 5.0),
    Fault("malformed-request", 3.5, 5.0),
    Fault("log-copytruncate", 5.0, 10.0),
    Fault("connection-burst", 9.0, 15.0),
)

BURST_CONNECTIONS = 200
AGENT_GAP_SECONDS = 1.0
# How long the slow agent holds a reply, and how long the impatient client waits for it.
SLOW_REPLY_SECONDS = 1.5
IMPATIENT_CLIENT_SECONDS = 0.3


def occurrences(fault, seconds):
    t = fault.first_at
    while t < seconds - 1.0:
        yield t
        t += fault.period


class FaultLog:
    """Records when each injected fault lasted (wall-clock), to judge error lines against."""

    # A log line is stamped when written, which on a loaded machine can trail the fault by the
    # time the daemon's thread waits for a core.
    SLACK = 5.0

    def __init__(self):
        self.windows = []  # (fault, start, end)

    def add(self, fault, start, end):
        self.windows.append((fault, start, end))

    def explains(self, when, message):
        for fault, start, end in self.windows:
            if start - self.SLACK <= when <= end + self.SLACK:
                if any(p.match(message) for p in fault.allowed_errors):
                    return True
        return False

    def counts(self):
        out = {}
        for fault, _, _ in self.windows:
            out[fault.name] = out.get(fault.name, 0) + 1
        return out
