"""Runs the soak: the release daemon in front of the fake agent, steady mixed load, faults on a
schedule, footprint samples; then the verdict."""

import asyncio
import collections
import datetime
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

import audit
import faults
import load
from agent import FakeAgent
from sampler import Sampler, open_fds, plot

CLIENTS_KEPT_ALIVE = 6
CLIENTS_FRESH = 2
TOTAL_RATE = 240  # requests per second over all steady clients
MAX_BODY = 65536
REPLY_WAIT = 20.0  # beyond this an answer counts as lost


# A connection of the harness to the daemon; the serial tells its answers apart from others'.
Conn = collections.namedtuple("Conn", "reader writer serial")


class Harness:
    """Counts the harness's own open connections to the daemon, for the descriptor balance."""

    def __init__(self):
        self.connections = 0
        self.serials = 0

    def opened(self):
        self.connections += 1
        self.serials += 1
        return self.serials

    def closed(self):
        self.connections -= 1


class Soak:
    def __init__(self, seconds, daemon, out):
        self.seconds, self.daemon_path, self.out = seconds, daemon, out
        self.state = os.path.join(out, "state")
        self.harness = Harness()
        self.fault_log = faults.FaultLog()
        self.restarts = []
        self.rotations = []  # (began, cut) of each copy-and-truncate of the audit log
        self.bursts = []
        self.failures = []
        self.stopping = asyncio.Event()

    # --- daemon -------------------------------------------------------------------------------

    def start_daemon(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.state, mode=0o700)
        self.secrets = load.Secrets(os.path.join(self.state, "jwt-secret"),
                                    os.path.join(self.state, "jwt-secret.old"))
        self.secrets.first()
        self.log_path = os.path.join(self.out, "daemon.log")
        self.access_log_path = os.path.join(self.out, "access.log")
        self.stdout_path = os.path.join(self.out, "daemon.stdout")
        self.api_key = os.urandom(16).hex()
        env = {k: v for k, v in os.environ.items() if not k.startswith("VERDANE_PROXY_")}
        env.update({
            "VERDANE_PROXY_API_KEY": self.api_key,
            "VERDANE_PROXY_PORT": "0",
            "VERDANE_PROXY_METRICS_ADDR": "127.0.0.1:0",
            "VERDANE_PROXY_SOCKET_PATH": os.path.join(self.state, "agent.sock"),
            "VERDANE_PROXY_JWT_SECRET_PATH": self.secrets.current_path,
            "VERDANE_PROXY_JWT_SECRET_PATH_OLD": self.secrets.old_path,
            "VERDANE_PROXY_LOG_FILE_PATHS": "stdout," + self.log_path,
            "VERDANE_PROXY_ACCESS_LOG": self.access_log_path,
            "VERDANE_PROXY_SENTRY_DSN": "",
            "VERDANE_PROXY_MAX_BODY_BYTES": str(MAX_BODY),
        })
        self.stdout = open(self.stdout_path, "wb")
        self.stderr_path = os.path.join(self.out, "daemon.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.daemon_path], env=env, stdout=self.stdout,
                                     stderr=self.stderr, stdin=subprocess.DEVNULL)

    async def wait_for_ports(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.stdout_path) as f:
                text = f.read()
            main = re.search(r"\tListening on 127\.0\.0\.1:(\d+)", text)
            metrics = re.search(r"\tServing metrics on 127\.0\.0\.1:(\d+)", text)
            if main and metrics:
                return int(main.group(1)), int(metrics.group(1))
            if self.proc.poll() is not None:
                break
            await asyncio.sleep(0.05)
        raise SystemExit(f"soak: the daemon did not start; see {self.stdout_path}")

    # --- connections --------------------------------------------------------------------------

    async def connect(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        return Conn(reader, writer, self.harness.opened())

    async def close(self, conn):
        if conn is None:
            return
        conn[1].close()
        try:
            await conn[1].wait_closed()
        except (ConnectionError, OSError):
            pass
        self.harness.closed()

    async def exchange(self, conn, data, wait=REPLY_WAIT):
        reader, writer = conn.reader, conn.writer
        writer.write(data)
        try:
            await writer.drain()
            return await asyncio.wait_for(load.read_response(reader), wait)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, ValueError,
                asyncio.LimitOverrunError):
            return None

    async def call(self, conn, data, check):
        """One request on a kept connection (made anew when needed); returns the connection."""
        # Timed from before the connect: the request's token was chosen before it, and a rotation
        # that begins and is confirmed while the connect waits must count as overlapping it.
        start = time.monotonic()
        if conn is None:
            conn = await self.connect()
        response = await self.exchange(conn, data)
        if response is not None:
            response.connection = conn.serial
        check(response, start, time.monotonic())
        if response is None or response.headers.get("connection", "").lower() == "close":
            await self.close(conn)
            return None
        return conn

    # --- the steady load ----------------------------------------------------------------------

    def token_for(self, index, user, site):
        return load.sign(self.secrets.history[index][1], int(time.time()) + 3600, user, site)

    def steady_request(self, rng, tag):
        checker = self.checker
        rid = checker.next_request_id(tag)
        user, site = rng.choice(load.USERS)
        roll = rng.random()
        if roll < 0.15:
            data = load.request_bytes("GET", "/health", request_id=rid)
            return data, lambda r, s, e: checker.expect("health", data, r, load.HEALTH, s, e)
        if roll < 0.30:
            data = load.request_bytes("POST", "/api/v1/token", [("X-API-Key", self.api_key)],
                                      load.compact({"username": user, "site_path": site})[:-1],
                                      request_id=rid)
            return data, lambda r, s, e: checker.check_token(data, r, user, site, s, e)
        if roll < 0.34:
            data = load.request_bytes("POST", "/api/v1/token", [("X-API-Key", "wrong" + self.api_key)],
                                      b'{"username":"x","site_path":"/x"}', request_id=rid)
            return data, lambda r, s, e: checker.expect("token with a wrong key", data, r,
                                                        load.BAD_KEY, s, e)
        if roll < 0.36:
            forged = load.sign(b"not a secret of this daemon", int(time.time()) + 60, user, site)
            data = load.request_bytes("POST", "/api/v1/rpc",
                                      [("Authorization", "Bearer " + forged.decode())], b"{}",
                                      request_id=rid)
            return data, lambda r, s, e: checker.expect("rpc with a forged token", data, r,
                                                        load.BAD_SIGNATURE, s, e)
        confirmed = self.secrets.confirmed
        # One call in ten carries a token of the previous secret, which must still be taken.
        index = confirmed - 1 if roll > 0.9 and confirmed > 0 else confirmed
        words = rng.choice(list(load.COMMANDS))
        params = {"nonce": checker.next_nonce()}
        if rng.random() < 0.2:
            params["user"] = "somebody-else"  # replaced from the token where the entry says so
        if rng.random() < 0.1:
            params = None  # the daemon makes the object for the members it writes
        body = load.compact({"command": list(words), "params": params})[:-1]
        token = self.token_for(index, user, site).decode()
        data = load.request_bytes("POST", "/api/v1/rpc", [("Authorization", "Bearer " + token)],
                                  body, request_id=rid)
        want = load.expected_rpc(words, params, user, site)
        return data, lambda r, s, e: checker.check_rpc(data, r, want, (user, site, words), index,
                                                       confirmed, s, e)

    async def steady_client(self, seed, keep_alive, rate):
        rng = random.Random(seed)
        conn = None
        interval = 1.0 / rate
        next_at = time.monotonic()
        tag = f"c{seed}" + ("" if keep_alive else "fresh")
        while not self.stopping.is_set():
            data, check = self.steady_request(rng, tag)
            try:
                conn = await self.call(conn, data, check)
            except OSError as e:
                self.fail(f"steady client {seed}: cannot connect: {e}", data)
                conn = None
            if not keep_alive:
                await self.close(conn)
                conn = None
            next_at = max(next_at + interval, time.monotonic() - interval)
            await asyncio.sleep(max(0.0, next_at - time.monotonic()))
        await self.close(conn)

    # --- faults -------------------------------------------------------------------------------

    async def fault_secret_rotation(self):
        self.secrets.begin_rotation()
        newest = len(self.secrets.history) - 1
        user, site = load.USERS[0]
        conn = None
        # Taken up when the daemon has seen the files change: wait for a token of the new secret.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            data = load.request_bytes("POST", "/api/v1/token", [("X-API-Key", self.api_key)],
                                      load.compact({"username": user, "site_path": site})[:-1],
                                      request_id=self.checker.next_request_id("rotation"))
            seen = []
            conn = await self.call(conn, data, lambda r, s, e: seen.append(
                self.checker.check_token(data, r, user, site, s, e)))
            if seen and seen[0] == newest:
                break
            await asyncio.sleep(0.02)
        else:
            self.fail("secret rotation: no token of the new secret within 30 s")
        await self.close(conn)
        self.secrets.confirm()

    async def fault_agent_restart(self):
        gap = [time.monotonic(), None]
        self.restarts.append(gap)
        await self.agent.stop()
        await asyncio.sleep(faults.AGENT_GAP_SECONDS)
        await self.agent.start()
        gap[1] = time.monotonic()

    async def fault_slow_agent_reply(self):
        user, site = load.USERS[1]
        token = self.token_for(self.secrets.confirmed, user, site).decode()

        def rpc(delay_ms, tag):
            params = {"delay_ms": str(delay_ms), "nonce": self.checker.next_nonce()}
            body = load.compact({"command": ["config", "show"], "params": params})[:-1]
            data = load.request_bytes("POST", "/api/v1/rpc", [("Authorization", "Bearer " + token)],
                                      body, request_id=self.checker.next_request_id(tag))
            return data, load.expected_rpc(("config", "show"), params, user, site)

        async def impatient():
            # Gives up before the agent answers; the late reply must reach nobody else.
            data, _ = rpc(int(faults.SLOW_REPLY_SECONDS * 1000), "impatient")
            conn = await self.connect()
            start = time.monotonic()
            response = await self.exchange(conn, data, wait=faults.IMPATIENT_CLIENT_SECONDS)
            if response is not None and not (response.shape() == load.AGENT_ERROR and
                                             self.checker.in_agent_gap(start, time.monotonic())):
                self.fail("slow agent: an answer came before the agent replied", data, response.shape())
            await self.close(conn)

        async def patient():
            data, want = rpc(int(faults.SLOW_REPLY_SECONDS * 1000), "patient")
            confirmed = self.secrets.confirmed
            call = (user, site, ("config", "show"))
            await self.close(await self.call(None, data, lambda r, s, e: self.checker.check_rpc(
                data, r, want, call, confirmed, confirmed, s, e)))

        await asyncio.gather(impatient(), impatient(), patient())

    async def fault_client_gone_mid_request(self):
        token = self.token_for(self.secrets.confirmed, *load.USERS[2]).decode()
        next_id = self.checker.next_request_id
        partial = [
            b"POST /api/v1/rpc HTTP/1.1\r\nHost: soak\r\nContent-Le",
            load.request_bytes("POST", "/api/v1/rpc", [("Authorization", "Bearer " + token)],
                               b'{"command":["config","show"],"params":{"nonce":"x"}}',
                               request_id=next_id("gone"))[:-20],
            load.request_bytes("POST", "/api/v1/token", [("X-API-Key", self.api_key)],
                               b'{"username":"a","site_path":"/a"}',
                               request_id=next_id("gone"))[:-10],
        ]
        for data in partial:
            conn = await self.connect()
            conn[1].write(data)
            await conn[1].drain()
            await asyncio.sleep(0.05)
            await self.close(conn)

    async def fault_oversized_body(self):
        token = self.token_for(self.secrets.confirmed, *load.USERS[3]).decode()
        pad = b"a" * MAX_BODY
        next_id = self.checker.next_request_id
        cases = [
            (load.request_bytes("POST", "/api/v1/rpc", [("Authorization", "Bearer " + token)],
                                b'{"command":["config","show"],"params":{"pad":"' + pad + b'"}}',
                                request_id=next_id("oversized")),
             load.RPC_TOO_LARGE),
            (load.request_bytes("POST", "/api/v1/token", [("X-API-Key", self.api_key)],
                                b'{"username":"' + pad + b'","site_path":"/a"}',
                                request_id=next_id("oversized")),
             load.TOKEN_TOO_LARGE),
        ]
        for data, want in cases:
            await self.close(await self.call(None, data, lambda r, s, e: self.checker.expect(
                "oversized body", data, r, want, s, e)))

    async def fault_malformed_request(self):
        # A broken chunked body is found by the handler's body read, which answers in its form.
        bad_body = (400, load.JSON, False, True,
                    load.envelope_error("INVALID_PARAMS", "Invalid request format"))

        def with_id(data):
            # Each carries an id, so that a line for one refused before routing would be found.
            line, _, rest = data.partition(b"\r\n")
            rid = self.checker.next_request_id("malformed")
            return line + f"\r\nX-Request-Id: {rid}\r\n".encode() + rest

        for data, want in (
                (b"GARBAGE\r\n\r\n", load.MALFORMED),
                (b"GET /health HTTP/1.1\r\nHost: soak\r\nContent-Length: zz\r\n\r\n", load.MALFORMED),
                (b"GET /health HTTP/1.1\r\nHost soak\r\n\r\n", load.MALFORMED),
                (b"POST /api/v1/token HTTP/1.1\r\nHost: soak\r\nX-API-Key: " + self.api_key.encode() +
                 b"\r\nTransfer-Encoding: chunked\r\n\r\nnot-hex\r\n\r\n", bad_body)):
            data = with_id(data)
            await self.close(await self.call(None, data, lambda r, s, e: self.checker.expect(
                "malformed request", data, r, want, s, e, line_due=want is not load.MALFORMED)))

    async def fault_log_copytruncate(self):
        # Both logs, as the package's logrotate rules rotate them.
        audit.copytruncate(self.log_path)
        self.rotations.append(audit.copytruncate(self.access_log_path))

    async def fault_connection_burst(self):
        conns = await asyncio.gather(*(self.connect() for _ in range(faults.BURST_CONNECTIONS)),
                                     return_exceptions=True)
        good = [c for c in conns if not isinstance(c, BaseException)]
        if len(good) != len(conns):
            self.fail(f"connection burst: {len(conns) - len(good)} of {len(conns)} connects failed")

        async def health(conn):
            rid = self.checker.next_request_id("burst")
            data = load.request_bytes("GET", "/health", request_id=rid)
            await self.call(conn, data, lambda r, s, e: self.checker.expect(
                "health in a burst", data, r, load.HEALTH, s, e))

        await asyncio.gather(*(health(c) for c in good))
        await asyncio.gather(*(self.close(c) for c in good))
        self.bursts.append(round(time.monotonic() - self.t0, 1))
        await self.descriptors_back("after a connection burst", 20.0)

    async def descriptor_excess(self):
        """The daemon's descriptors beyond those its connections explain. Agent connections are
        counted as the daemon counts them: an idle one the agent has closed stays open in the
        pool until a take meets it."""
        agent_open = (await self.sampler.metrics())["open"]
        return open_fds(self.proc.pid) - agent_open - self.harness.connections

    async def descriptors_back(self, when, within):
        # Both ends of a closed connection let go at their own pace: wait for the balance.
        deadline = time.monotonic() + within
        while (excess := await self.descriptor_excess()) > self.fd_baseline:
            if time.monotonic() > deadline:
                self.fail(f"descriptors {when}: {excess} not explained by "
                          f"connections, baseline {self.fd_baseline}, after {within:.0f} s")
                return
            await asyncio.sleep(0.1)

    async def injector(self, fault, runner):
        for at in faults.occurrences(fault, self.seconds):
            await asyncio.sleep(max(0.0, self.t0 + at - time.monotonic()))
            if self.stopping.is_set():
                return
            start = time.time()
            try:
                await runner()
            except (OSError, asyncio.IncompleteReadError) as e:
                self.fail(f"{fault.name} at {at:.0f} s: {e!r}")
            self.fault_log.add(fault, start, time.time())

    # --- run ----------------------------------------------------------------------------------

    def fail(self, text, request=None, got=None):
        if request is not None:
            text += f"\n    request: {load.describe(request)}"
        if got is not None:
            text += f"\n    got:     {got!r}"
        self.failures.append(text)
        print("FAIL " + text, flush=True)

    async def run(self):
        self.start_daemon()
        self.agent = FakeAgent(os.path.join(self.state, "agent.sock"))
        await self.agent.start()
        try:
            self.port, metrics_port = await self.wait_for_ports()
            self.checker = load.Checker(self.secrets, self.restarts)
            self.t0 = time.monotonic()
            self.sampler = Sampler(self.proc.pid, metrics_port, self.agent, self.harness, self.t0)
            await self.sampler.open()
            await self.drive()
        finally:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                status = "killed after 30 s"
            await self.agent.stop()
        if status != 0:
            self.fail(f"daemon exit status {status} after SIGTERM (want 0)")
            self.audit = None  # lines still buffered at an unclean end are lost, not missing
        else:
            # A clean exit writes every line still buffered: now each answer must have its own.
            self.audit = audit.check(self.checker.answers, self.checker.connections,
                                     self.rotations, audit.files_of(self.access_log_path))
        return self.verdict()

    async def drive(self):
        sample_stop = asyncio.Event()
        sampling = asyncio.create_task(self.sampler.run(sample_stop))
        per_client = TOTAL_RATE / (CLIENTS_KEPT_ALIVE + CLIENTS_FRESH)
        clients = [asyncio.create_task(self.steady_client(i, i < CLIENTS_KEPT_ALIVE, per_client))
                   for i in range(CLIENTS_KEPT_ALIVE + CLIENTS_FRESH)]
        # The descriptor baseline: the balance once the load has settled, before any fault could
        # have left something behind. The median, since a connection one end has already
        # counted and the other not yet moves single readings either way.
        await asyncio.sleep(0.3)
        self.fd_baseline = statistics.median_low([await self._excess_after(0.05) for _ in range(15)])
        runners = {f.name: getattr(self, "fault_" + f.name.replace("-", "_")) for f in faults.SCHEDULE}
        injectors = [asyncio.create_task(self.injector(f, runners[f.name])) for f in faults.SCHEDULE]
        await asyncio.sleep(max(0.0, self.t0 + self.seconds - time.monotonic()))
        self.stopping.set()
        await asyncio.gather(*clients, *injectors)
        sample_stop.set()
        await sampling
        if self.sampler.error is None:
            await self.descriptors_back("once the load stopped", 20.0)
            await self.sampler.sample()
            await self.close(self.sampler.conn)

    async def _excess_after(self, pause):
        await asyncio.sleep(pause)
        return await self.descriptor_excess()

    def error_lines(self):
        unexplained = []
        with open(self.stdout_path, "rb") as f:
            for raw in f:
                parts = raw.decode("utf-8", "replace").rstrip("\n").split("\t", 2)
                if len(parts) < 3 or parts[1] not in ("ERROR", "FATAL"):
                    continue
                try:
                    when = datetime.datetime.strptime(parts[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                        tzinfo=datetime.timezone.utc).timestamp()
                except ValueError:
                    when = 0.0
                if parts[1] == "FATAL" or not self.fault_log.explains(when, parts[2]):
                    unexplained.append(raw.decode("utf-8", "replace").rstrip())
        return unexplained

    def verdict(self):
        judge_from = min(60.0, self.seconds / 3)
        rows = self.sampler.rows
        csv_path = os.path.join(self.out, "samples.csv")
        png_path = os.path.join(self.out, "samples.png")
        self.sampler.write_csv(csv_path)
        plot(rows, png_path, judge_from, self.bursts)

        failures = self.checker.failures + self.failures
        if self.sampler.error:
            failures.append(self.sampler.error)
        judged = [r[1] for r in rows if r[0] >= judge_from]
        median = statistics.median(judged) if judged else 0
        off = [r for r in rows if r[0] >= judge_from and abs(r[1] - median) > 1024]
        for r in off:
            failures.append(f"RSS {r[1]} KiB at {r[0]} s is more than 1 MiB from the median "
                            f"{median} KiB (judged from {judge_from:.0f} s)")
        for line in self.error_lines():
            failures.append("error line no injected fault explains: " + line)
        with open(self.stderr_path, "rb") as f:
            stderr = f.read().decode("utf-8", "replace").strip()
        if stderr:
            failures.append("the daemon wrote to standard error:\n" + stderr[:2000])
        for path in audit.files_of(self.log_path) + audit.files_of(self.access_log_path):
            with open(path, "rb") as f:
                if b"\0" in f.read():
                    failures.append(f"{path} holds NUL bytes: the daemon kept writing at its old "
                                    "offset after the copy-and-truncate")
        if self.audit is not None:
            failures += self.audit.failures

        answered = sum(self.checker.counts.values())
        print(f"\nsoak: {self.seconds} s, {answered} answers checked "
              f"({answered / self.seconds:.0f}/s)")
        for kind, n in sorted(self.checker.counts.items()):
            print(f"  {n:8d}  {kind}")
        print("  faults injected: " + ", ".join(f"{k} x{n}" for k, n in
                                                 sorted(self.fault_log.counts().items())))
        print(f"  RSS median {median} KiB from {judge_from:.0f} s, range "
              f"{min(judged, default=0)}..{max(judged, default=0)} KiB; descriptor baseline "
              f"{self.fd_baseline} beyond connections; threads "
              f"{min((r[3] for r in rows), default=0)}..{max((r[3] for r in rows), default=0)}")
        if self.audit is not None:
            print("  " + self.audit.summary())
        else:
            print("  audit log: not checked, the daemon did not exit cleanly")
        print(f"  samples: {csv_path}\n  plot:    {png_path}")
        if failures:
            print(f"\nsoak: FAIL ({len(failures)} problems)")
            for f in failures[:50]:
                print("  - " + f)
            return 1
        print("\nsoak: PASS")
        return 0


def main(seconds, daemon, out):
    return asyncio.run(Soak(seconds, daemon, out).run())
