#!/usr/bin/python3
"""The soak's audit-log check (tools/soak/audit.py) on small hand-made logs: what it must excuse
after a copy-and-truncate, and the faults it must name by request id."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "soak"))
import audit  # noqa: E402

CALL = {"user": "webuser1", "site_path": "/home/webuser1/public_html",
        "command": ["config", "show"]}


def line(rid, route="/api/v1/rpc", status=200, **fields):
    """A line as the daemon writes it, for an RPC call of CALL unless told otherwise."""
    obj = {"time": "2026-12-18T09:14:03.561Z", "client": "127.0.0.1", "client_port": 50414,
           "method": "POST" if route != "/health" else "GET", "route": route, "status": status,
           "request_bytes": 29, "reply_bytes": 21, "duration_ms": 1.204}
    if route == "/api/v1/rpc":
        obj.update(CALL, agent_outcome="success", agent_duration_ms=1.152)
    obj.update(fields)
    if rid is not None:
        obj["request_id"] = rid
    return json.dumps(obj, separators=(",", ":")).encode() + b"\n"


def rpc(start, end, connection=None, status=200, agent="success"):
    return audit.Answer("rpc", "POST", "/api/v1/rpc", status, start, end, connection,
                        agent=agent, **CALL)


def health(start, end, connection=None, line_due=True):
    return audit.Answer("health", "GET", "/health", 200, start, end, connection, line_due=line_due)


class LogFixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "access.log")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, *files):
        """Writes the copies (oldest first) and the live file, as a run's rotations leave them."""
        for i, data in enumerate(files[:-1]):
            with open(f"{self.path}.{len(files) - 1 - i}", "wb") as f:
                f.write(data)
        with open(self.path, "wb") as f:
            f.write(files[-1])
        return audit.files_of(self.path)

    def check(self, answers, files, rotations=(), connections=None):
        paths = self.write(*files)
        if connections is None:
            connections = {}
            for rid, answer in answers.items():
                if answer.connection is not None:
                    connections.setdefault(answer.connection, []).append(rid)
        return audit.check(answers, connections, list(rotations), paths)


class WholeRunTest(LogFixture):
    def test_lines_across_copies_match_and_extra_lines_are_counted(self):
        answers = {"c0-1": rpc(1.0, 1.1, 1), "c0-2": health(1.2, 1.3, 1),
                   "c0-3": rpc(30.0, 30.1, 1), "malformed-4": health(2.0, 2.1, line_due=False)}
        report = self.check(answers, [
            line("c0-1") + line("impatient-7", status=0),
            line("c0-2", route="/health") + line(None, route="other", status=404),
            line("c0-3"),
        ], rotations=[(10.0, 10.001), (20.0, 20.001)])
        self.assertEqual(report.failures, [])
        self.assertEqual((report.files, report.lines, report.matched, report.due, report.not_due),
                         (3, 5, 3, 3, 1))
        self.assertEqual(report.unmatched["impatient"], ["impatient-7"])
        self.assertEqual(report.unmatched[""], ["access.log.1:2"])
        self.assertIn("3 matched, 2 with no counted answer", report.summary())


class FaultTest(LogFixture):
    """Each fault fails the check with a message that names the request."""

    def test_each_fault_is_named(self):
        answers = {"r-1": rpc(1.0, 1.1), "r-2": rpc(1.2, 1.3), "h-3": health(1.4, 1.5),
                   "m-4": health(1.6, 1.7, line_due=False)}
        whole = line("r-1") + line("r-2") + line("h-3", route="/health")
        cases = [
            ("missing", line("r-1") + line("h-3", route="/health"),
             "no line for request r-2 (rpc, answered 200)"),
            ("cut inside the file", line("r-1")[:40] + b"\n" + line("r-2") + line("h-3", route="/health"),
             "access.log:1 is not one whole JSON object"),
            ("joined", line("r-1")[:-1] + line("r-2") + line("h-3", route="/health"),
             "request ids r-1, r-2"),
            ("live file ends inside a line", whole[:-30],
             "access.log ends inside a line after the daemon's clean exit"),
            ("empty line", line("r-1") + b"\n" + line("r-2") + line("h-3", route="/health"),
             "access.log:2 is not one whole JSON object"),
            ("NUL padding", b"\0" * 10 + whole, "access.log:1 is not one whole JSON object"),
            ("a second line", whole + line("r-2"), "a second line for request r-2"),
            ("other user", line("r-1") + line("r-2", user="webuser2") + line("h-3", route="/health"),
             "request r-2 (rpc) has user 'webuser2', the call and its answer say 'webuser1'"),
            ("other command", line("r-1", command=["config"]) + line("r-2") + line("h-3", route="/health"),
             "request r-1 (rpc) has command ['config']"),
            ("no command", line("r-1") + line("r-2").replace(b',"command":["config","show"]', b"") +
             line("h-3", route="/health"), "request r-2 (rpc) has command None"),
            ("other status", line("r-1", status=500) + line("r-2") + line("h-3", route="/health"),
             "request r-1 (rpc) has status 500"),
            ("other route", line("r-1") + line("r-2") + line("h-3", route="other"),
             "request h-3 (health) has route 'other'"),
            ("agent not called", line("r-1").replace(b'"agent_outcome":"success",', b"") +
             line("r-2") + line("h-3", route="/health"), "request r-1 (rpc) has agent_outcome None"),
            ("line for a request refused before routing", whole + line("m-4", route="/health"),
             "a line for request m-4 (health), refused before routing"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                report = self.check(answers, [data])
                self.assertTrue(any(message in f for f in report.failures), report.failures)
        with self.subTest("no fault"):
            self.assertEqual(self.check(answers, [whole]).failures, [])

    def test_a_failed_agent_call_must_say_so(self):
        answers = {"r-1": rpc(1.0, 1.1, status=500, agent="failed")}
        for outcome, ok in (("connect_failed", True), ("success", False), (None, False)):
            with self.subTest(outcome):
                fields = {"agent_outcome": outcome} if outcome else {}
                data = line("r-1", status=500, **fields)
                if outcome is None:
                    data = data.replace(b'"agent_outcome":"success",', b"")
                report = self.check(answers, [data])
                self.assertEqual(report.failures == [], ok, report.failures)


class RotationTest(LogFixture):
    """A rotation at 10.000..10.001 s whose copy found the end while a write was under way."""

    ROTATION = [(10.0, 10.001)]

    def test_cut_end_of_a_copy_and_lines_lost_in_its_window_are_excused(self):
        answers = {"c0-1": rpc(9.0, 9.1, 1), "c0-2": rpc(9.9, 9.95, 1), "c0-3": rpc(9.96, 9.97, 1),
                   "c0-4": rpc(10.1, 10.2, 1), "c1fresh-5": rpc(9.98, 9.99, 2)}
        report = self.check(answers, [line("c0-1") + line("c0-2")[:50], line("c0-4")],
                            self.ROTATION)
        self.assertEqual(report.failures, [])
        self.assertEqual(sorted(report.lost), [("c0-2", 0), ("c0-3", 0), ("c1fresh-5", 0)])
        self.assertEqual(len(report.cut), 1)

    def test_a_copy_that_begins_inside_a_line_is_a_fault(self):
        # The truncation waits for the write under way: the next file starts with a whole line.
        answers = {"c0-1": rpc(9.0, 9.1, 1), "c0-2": rpc(10.1, 10.2, 1)}
        report = self.check(answers, [line("c0-1")[:50], line("c0-1")[50:] + line("c0-2")],
                            self.ROTATION)
        self.assertTrue(any("access.log:1 is not one whole JSON object" in f
                            for f in report.failures), report.failures)

    def test_a_missing_line_the_rotation_cannot_explain_is_a_fault(self):
        cases = [
            # Answered long before the copy: its line was written before the copy found the end.
            ("answered seconds before", {"c0-1": rpc(5.0, 5.1, 1), "c0-2": rpc(12.0, 12.1, 1)},
             [b"", line("c0-2")], "c0-1"),
            # Sent after the cut: its line cannot have been written before it.
            ("sent after the cut", {"c0-1": rpc(9.0, 9.1, 1), "c0-2": rpc(10.5, 10.6, 1)},
             [line("c0-1"), b""], "c0-2"),
            # In the window by time, but the next call on its connection is in the copy: lines of
            # one connection reach the file in order, so it was dropped before the copy's end.
            ("the connection's next line is in the copy",
             {"c0-1": rpc(9.5, 9.6, 1), "c0-2": rpc(9.7, 9.8, 1)}, [line("c0-2"), b""], "c0-1"),
            # ...or the previous one is after the cut.
            ("the connection's previous line is after the cut",
             {"c0-1": rpc(9.5, 9.6, 1), "c0-2": rpc(9.7, 9.8, 1)}, [b"", line("c0-1")], "c0-2"),
            # Two rotations: lost between them by time, but both neighbours are in the middle file.
            ("both neighbours in one file",
             {"c0-1": rpc(9.5, 9.6, 1), "c0-2": rpc(9.7, 9.8, 1), "c0-3": rpc(9.9, 9.95, 1)},
             [b"", line("c0-1") + line("c0-3"), b""], "c0-2"),
        ]
        for name, answers, files, missing in cases:
            rotations = self.ROTATION if len(files) == 2 else [(9.0, 9.001), (10.0, 10.001)]
            with self.subTest(name):
                report = self.check(answers, files, rotations)
                self.assertIn(f"audit log: no line for request {missing} (rpc, answered 200)",
                              report.failures)
                self.assertEqual(report.lost, [])

    def test_files_that_do_not_match_the_rotations_are_a_fault(self):
        report = self.check({}, [b"", b""], rotations=[])
        self.assertIn("2 files for 0 rotations", report.failures[0])


class CopyTruncateTest(LogFixture):
    def test_rotations_keep_every_line_in_order_and_the_writer_appends_at_the_new_end(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            written = []
            for i in range(4):
                data = b"".join(line(f"c0-{i}{j}") for j in range(3))
                os.write(fd, data)
                written.append(data)
                began, cut = audit.copytruncate(self.path)
                self.assertLessEqual(began, cut)
                self.assertEqual(os.path.getsize(self.path), 0)
            os.write(fd, b"last\n")
        finally:
            os.close(fd)
        paths = audit.files_of(self.path)
        self.assertEqual([os.path.basename(p) for p in paths],
                         ["access.log.4", "access.log.3", "access.log.2", "access.log.1",
                          "access.log"])
        contents = []
        for p in paths:
            with open(p, "rb") as f:
                contents.append(f.read())
        self.assertEqual(contents, written + [b"last\n"])


if __name__ == "__main__":
    unittest.main()
