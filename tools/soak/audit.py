"""The audit log against the answers the clients counted: one whole line per answer, saying what
the call was and what came of it.

Every request the soak sends carries its own X-Request-Id, which the daemon writes as
`request_id`, so a line is found by its id alone. The log is rotated during the run as logrotate's
copytruncate does it, and read back as the copies and the live file, oldest first.

What a copy-and-truncate can do to lines, and nothing else is excused:
- The daemon writes whole lines with one write(2) each to a file opened O_APPEND. The truncation
  waits for a write under way to end, and the next write lands at the new end, so a file never
  begins inside a line.
- A read does not wait for a write: the file grows page by page while one is under way, so the
  copy can end inside a line. Its rest is then cut away by the truncation. Only the last line of
  a copy may be cut so; anywhere else a cut or joined line is a fault.
- Lines written after the copy found the end and before the cut are in neither file. Such a
  missing line is excused only when its request could have been written in that window, and, on a
  kept-alive connection, when the lines before and after it on that connection lie on either side
  of that rotation: a connection is served by one I/O thread, whose lines reach the file in order.
"""

import json
import os
import re
import time

# How long after its reply a line may reach the file: the writer writes at least every 100 ms
# while lines come, and on a loaded machine its thread can wait for a core well beyond that.
WRITE_LAG = 2.0

ROUTES = ("/health", "/api/v1/token", "/api/v1/rpc")
REQUEST_ID = re.compile(rb'"request_id":"([^"]*)"')


def route_of(path):
    """The route label a line gives a request for `path`."""
    return path if path in ROUTES else "other"


def tag_of(request_id):
    """The kind of request an id names: the soak's ids are TAG-NUMBER."""
    return request_id.rpartition("-")[0] or request_id


class Answer:
    """A counted answer and what its line must say; a field left None is not checked."""

    __slots__ = ("kind", "method", "route", "status", "user", "site_path", "command", "agent",
                 "line_due", "connection", "start", "end")

    def __init__(self, kind, method, route, status, start, end, connection=None, user=None,
                 site_path=None, command=None, agent=None, line_due=True):
        self.kind, self.method, self.route, self.status = kind, method, route, status
        self.start, self.end, self.connection = start, end, connection
        self.user, self.site_path, self.command = user, site_path, command
        # "success": the agent answered; "failed": the agent was called and failed; None: no check.
        self.agent = agent
        # False for a request refused as malformed before routing, which gives no line.
        self.line_due = line_due

    def mismatches(self, line):
        """(field, in the line, wanted) for every field the line gets wrong."""
        out = []
        for name in ("method", "route", "status", "user", "site_path", "command"):
            want = getattr(self, name)
            if want is not None and line.get(name) != want:
                out.append((name, line.get(name), want))
        outcome = line.get("agent_outcome")
        if self.agent == "success" and outcome != "success":
            out.append(("agent_outcome", outcome, "success"))
        elif self.agent == "failed" and outcome in (None, "success"):
            out.append(("agent_outcome", outcome, "a failure"))
        return out


def copytruncate(path):
    """Rotates `path` as logrotate's copytruncate does: older copies move up one number, the file
    is copied to PATH.1 and then cut to nothing through the descriptor it was read by. Copies are
    never deleted, so that every line stays readable. Returns the monotonic times at which the read
    that found the end began and at which the cut was done: a line written between the two is in
    neither file."""
    n = 1
    while os.path.exists(f"{path}.{n}"):
        n += 1
    for i in range(n - 1, 0, -1):
        os.rename(f"{path}.{i}", f"{path}.{i + 1}")
    fd = os.open(path, os.O_RDWR)
    try:
        with open(path + ".1", "wb") as copy:
            while True:
                began = time.monotonic()
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                copy.write(chunk)
            os.ftruncate(fd, 0)
            cut = time.monotonic()
    finally:
        os.close(fd)
    return began, cut


def files_of(path):
    """The copies of `path`, oldest first, then `path` itself."""
    n = 1
    while os.path.exists(f"{path}.{n}"):
        n += 1
    return [f"{path}.{i}" for i in range(n - 1, 0, -1)] + [path]


class Report:
    def __init__(self):
        self.failures = []
        self.files = 0
        self.lines = 0
        self.matched = 0
        self.due = 0  # answers that must have a line
        self.not_due = 0  # answers refused before routing, which must have none
        self.unmatched = {}  # tag -> request ids ("" for a line without one)
        self.lost = []  # (request id, rotation index): written while a rotation cut the file
        self.cut = []  # (file, text): a copy's last line, cut by its rotation

    def fail(self, text):
        self.failures.append("audit log: " + text)

    def summary(self):
        unmatched = sum(len(v) for v in self.unmatched.values())
        out = [f"audit log: {self.due} answers with a line due, {self.lines} lines in "
               f"{self.files} files; {self.matched} matched, {unmatched} with no counted answer, "
               f"{len(self.lost)} lost to a copy-and-truncate, {len(self.cut)} cut by one; "
               f"{self.not_due} answers refused before routing, which give none"]
        for tag, ids in sorted(self.unmatched.items()):
            shown = ", ".join(ids[:5]) + (", ..." if len(ids) > 5 else "")
            out.append(f"    {len(ids):6d} unmatched {tag or '(no request id)'}: {shown}")
        for rid, r in self.lost:
            out.append(f"    lost to copy-and-truncate #{r + 1}: {rid}")
        for path, text in self.cut:
            out.append(f"    cut at the end of {os.path.basename(path)}: {text[:120]!r}")
        return "\n".join(out)


def _ids_in(text):
    return ", ".join(m.decode("latin-1") for m in REQUEST_ID.findall(text)) or "none readable"


def read_lines(paths, report):
    """Yields (file index, line number, object) for every whole line; reports the rest."""
    report.files = len(paths)
    for index, path in enumerate(paths):
        with open(path, "rb") as f:
            data = f.read()
        pieces = data.split(b"\n")
        tail = pieces.pop()  # what follows the last line feed: empty when the file ends a line
        name = os.path.basename(path)
        if tail:
            if index < len(paths) - 1:
                report.cut.append((path, tail.decode("utf-8", "replace")))
            else:
                report.fail(f"{name} ends inside a line after the daemon's clean exit (request "
                            f"ids {_ids_in(tail)}): {tail[:200]!r}")
        for number, raw in enumerate(pieces, 1):
            try:
                line = json.loads(raw)
            except ValueError:
                line = None
            if not isinstance(line, dict):
                report.fail(f"{name}:{number} is not one whole JSON object (cut or joined; "
                            f"request ids {_ids_in(raw)}): {raw[:200]!r}")
                continue
            report.lines += 1
            yield index, number, line


def check(answers, connections, rotations, paths):
    """Checks the log files `paths` (oldest first; copy r made by rotation r, whose
    (began, cut) times are rotations[r]) against `answers` (request id -> Answer);
    `connections` lists the ids answered on each connection, in order. Returns a Report."""
    report = Report()
    if len(paths) != len(rotations) + 1:
        report.fail(f"{len(paths)} files for {len(rotations)} rotations: a copy is missing or "
                    "left over from another run")
    found = {}  # request id -> index of the file its line is in
    for index, number, line in read_lines(paths, report):
        rid = line.get("request_id")
        answer = answers.get(rid) if isinstance(rid, str) else None
        where = f"{os.path.basename(paths[index])}:{number}"
        if answer is None:
            report.unmatched.setdefault(tag_of(rid) if isinstance(rid, str) else "", []).append(
                rid if isinstance(rid, str) else where)
            continue
        if not answer.line_due:
            report.fail(f"a line for request {rid} ({answer.kind}), refused before routing, which "
                        f"gives none ({where})")
            continue
        if rid in found:
            report.fail(f"a second line for request {rid} ({answer.kind}) at {where}")
            continue
        found[rid] = index
        wrong = answer.mismatches(line)
        for name, got, want in wrong:
            report.fail(f"the line of request {rid} ({answer.kind}) has {name} {got!r}, the call "
                        f"and its answer say {want!r} ({where})")
        if not wrong:
            report.matched += 1

    for rid, answer in answers.items():
        if not answer.line_due:
            report.not_due += 1
            continue
        report.due += 1
        if rid in found:
            continue
        rotation = _lost_in(rid, answer, connections, found, rotations)
        if rotation is None:
            report.fail(f"no line for request {rid} ({answer.kind}, answered {answer.status})")
        else:
            report.lost.append((rid, rotation))
    return report


def _lost_in(rid, answer, connections, found, rotations):
    """The rotation whose cut can have taken this request's line, or None."""
    before = after = None  # files of the nearest lines before and after it on its connection
    ids = connections.get(answer.connection, ()) if answer.connection is not None else ()
    if rid in ids:
        at = ids.index(rid)
        before = next((found[i] for i in reversed(ids[:at]) if i in found), None)
        after = next((found[i] for i in ids[at + 1:] if i in found), None)
    for r, (began, cut) in enumerate(rotations):
        if answer.start > cut or answer.end + WRITE_LAG < began:
            continue  # neither sent before the cut nor written after the copy's end
        if (before is None or before <= r) and (after is None or after > r):
            return r
    return None
