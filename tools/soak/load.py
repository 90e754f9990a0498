"""The clients and the checker: every answer compared byte for byte with the one it must be."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import time

import audit

# The allow-list: command words -> (user written from the token, site path written from it).
COMMANDS = {
    ("backup-systems", "status"): (True, False),
    ("config", "show"): (True, False),
    ("feature-management", "get"): (True, False),
    ("get-package-versions",): (False, False),
    ("malware", "malicious", "diff"): (True, False),
    ("malware", "malicious", "list"): (True, True),
    ("malware", "on-demand", "list-user"): (True, False),
    ("malware", "on-demand", "status-user"): (True, False),
    ("malware", "read"): (True, False),
    ("malware", "user", "list"): (True, False),
    ("myverdane", "status"): (True, False),
    ("permissions", "list"): (True, False),
    ("proactive", "details"): (True, False),
    ("proactive", "ignore", "list"): (True, False),
    ("proactive", "list"): (True, True),
}
USERS = [(f"webuser{i}", f"/home/webuser{i}/public_html") for i in range(1, 7)]

JSON = "application/json"
PLAIN = "text/plain; charset=utf-8"


def envelope_error(code, message):
    return json.dumps({"status": "error", "error": {"code": code, "message": message}},
                      separators=(",", ":")).encode() + b"\n"


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode() + b"\n"


# Answers that do not depend on the call: (status, content type, nosniff, connection close, body)
HEALTH = (200, JSON, False, False, b'{"status":"ok"}\n')
BAD_KEY = (401, JSON, False, True, envelope_error("UNAUTHORIZED", "Invalid API key"))
AGENT_ERROR = (500, JSON, False, False, envelope_error("AGENT_ERROR", "Failed to execute command"))
BAD_SIGNATURE = (401, PLAIN, True, True,
                 b"invalid token: token signature is invalid: signature is invalid\n")
RPC_TOO_LARGE = (413, PLAIN, True, True, b"REQUEST_TOO_LARGE\n")
TOKEN_TOO_LARGE = (413, JSON, False, True, envelope_error("REQUEST_TOO_LARGE", "Request body too large"))
MALFORMED = (400, PLAIN, False, True, b"400 Bad Request")


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


TOKEN_HEADER = b64(b'{"alg":"HS256","typ":"JWT"}')


def token_payload(exp, user, site):
    return json.dumps({"exp": exp, "username": user, "site_path": site},
                      separators=(",", ":")).encode()


def sign(secret, exp, user, site):
    signing_input = TOKEN_HEADER + b"." + b64(token_payload(exp, user, site))
    return signing_input + b"." + b64(hmac.new(secret, signing_input, hashlib.sha256).digest())


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body
        self.connection = None  # the serial of the harness's connection it came on

    def shape(self):
        h = self.headers
        return (self.status, h.get("content-type"), h.get("x-content-type-options") == "nosniff",
                h.get("connection", "").lower() == "close", self.body)


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return Response(status, headers, body)


def request_bytes(method, path, headers=(), body=b"", request_id=None):
    out = f"{method} {path} HTTP/1.1\r\nHost: soak\r\n".encode()
    if request_id is not None:
        out += f"X-Request-Id: {request_id}\r\n".encode()
    for name, value in headers:
        out += f"{name}: {value}\r\n".encode()
    if method == "POST":
        out += f"Content-Length: {len(body)}\r\n".encode()
    return out + b"\r\n" + body


class Secrets:
    """The signing secrets as written, and which of them the daemon is known to hold."""

    def __init__(self, current_path, old_path):
        self.current_path, self.old_path = current_path, old_path
        self.history = []  # (time written, secret)
        self.confirmed = 0  # index of the newest secret the daemon has been seen to sign with
        self.rotating_since = None  # monotonic time a rotation began, until it is confirmed
        self.windows = []  # (start, end) of every rotation, monotonic

    @staticmethod
    def _write_in_place(path, secret):
        # Same length, no truncation: a reader never sees an empty or short file.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            os.write(fd, secret + b"\n")
        finally:
            os.close(fd)

    def first(self):
        secret = os.urandom(32).hex().encode()
        self._write_in_place(self.current_path, secret)
        self._write_in_place(self.old_path, b"0" * 64)
        self.history.append((time.monotonic(), secret))

    def begin_rotation(self):
        secret = os.urandom(32).hex().encode()
        self.rotating_since = time.monotonic()
        self._write_in_place(self.old_path, self.history[-1][1])
        self._write_in_place(self.current_path, secret)
        self.history.append((time.monotonic(), secret))

    def confirm(self):
        self.windows.append((self.rotating_since, time.monotonic()))
        self.confirmed = len(self.history) - 1
        self.rotating_since = None

    def index_of(self, token_body):
        """Which secret signed a token, or None."""
        signing_input, _, signature = token_body.rpartition(b".")
        for i, (_, secret) in enumerate(self.history):
            if b64(hmac.new(secret, signing_input, hashlib.sha256).digest()) == signature:
                return i
        return None

    def overlaps_rotation(self, start, end):
        if self.rotating_since is not None and end >= self.rotating_since:
            return True
        return any(s <= end and start <= e for s, e in self.windows)


def request_id_of(request):
    head = request.partition(b"\r\n\r\n")[0]
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"x-request-id":
            return value.strip().decode("latin-1")
    return None


def describe(request):
    """A request as a reader of a failure wants it: the request line, whose token, the body."""
    head, _, body = request.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    text = lines[0].decode("latin-1")
    for line in lines[1:]:
        if line.lower().startswith(b"authorization: bearer "):
            try:
                claims = base64.urlsafe_b64decode(line.split(b".")[1] + b"==").decode()
            except (ValueError, IndexError):
                claims = "unreadable"
            text += f" [token {claims}]"
    rid = request_id_of(request)
    text += f" [id {rid}]" if rid is not None else ""
    return text + (f" body {body[:300]!r}" if body else "")


class Checker:
    def __init__(self, secrets, restarts):
        self.secrets = secrets
        self.restarts = restarts  # list of [start, end] monotonic; end None while the gap lasts
        self.failures = []
        self.counts = {}
        self.nonce = 0
        self.request_ids = 0
        self.answers = {}  # request id -> audit.Answer, for every answer counted
        self.connections = {}  # connection serial -> ids answered on it, in order

    def next_nonce(self):
        self.nonce += 1
        return f"n{self.nonce}"

    def next_request_id(self, tag):
        self.request_ids += 1
        return f"{tag}-{self.request_ids}"

    def note(self, kind, request, response, start, end, line_due=True, **want):
        """Keeps what the audit line of an answered request must say: its method, route and
        status, and the fields in `want`."""
        rid = request_id_of(request)
        if response is None or rid is None:
            return
        method, path = request.split(b" ", 2)[:2]
        connection = response.connection
        self.answers[rid] = audit.Answer(kind, method.decode(), audit.route_of(path.decode()),
                                         response.status, start, end, connection,
                                         line_due=line_due, **want)
        if connection is not None:
            self.connections.setdefault(connection, []).append(rid)

    def count(self, kind):
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def fail(self, what, request, got=None, want=None):
        text = f"{what}\n    request: {describe(request)}"
        if got is not None:
            text += f"\n    got:     {got!r}"
        if want is not None:
            text += f"\n    want:    {want!r}"
        self.failures.append(text)
        print("FAIL " + text, flush=True)

    def in_agent_gap(self, start, end):
        for s, e in self.restarts:
            if s <= end and (e is None or start <= e):
                return True
        return False

    def expect(self, kind, request, response, want, start, end, line_due=True):
        self.count(kind)
        self.note(kind, request, response, start, end, line_due)
        if response is None:
            self.fail(f"{kind}: lost answer (no reply)", request)
        elif response.shape() != want:
            self.fail(f"{kind}: wrong answer", request, response.shape(), want)

    def check_rpc(self, request, response, want_body, call, token_index, confirmed_at_send, start,
                  end):
        """`call`: the token's user and site path and the command words."""
        if response is None:
            self.count("rpc")
            return self.fail("rpc: lost answer (no reply)", request)
        got = response.shape()
        want = (200, JSON, False, False, want_body)
        user, site, words = call
        # The allow-list admitted the call and the agent was asked: the line says who and what.
        admitted = {"user": user, "site_path": site, "command": list(words)}
        if got == want:
            kind = "rpc" if token_index == confirmed_at_send else \
                "rpc with the previous secret's token"
            self.count(kind)
            self.note(kind, request, response, start, end, agent="success", **admitted)
            return
        if got == AGENT_ERROR and self.in_agent_gap(start, end):
            self.count("rpc refused during agent restart")
            self.note("rpc refused during agent restart", request, response, start, end,
                      agent="failed", **admitted)
            return
        if got == BAD_SIGNATURE and token_index == confirmed_at_send - 1 and \
                self.secrets.overlaps_rotation(start, end):
            # A token of the previous secret, sent while a rotation moved it out.
            self.count("rpc with a just-retired token")
            self.note("rpc with a just-retired token", request, response, start, end)
            return
        self.count("rpc")
        self.note("rpc", request, response, start, end)
        self.fail("rpc: wrong answer", request, got, want)

    def check_token(self, request, response, user, site, start, end):
        self.count("token")
        if response is None:
            return self.fail("token: lost answer (no reply)", request)
        got = response.shape()
        if got[0] == 200:
            self.note("token", request, response, start, end, user=user, site_path=site)
        else:
            self.note("token", request, response, start, end)
        prefix = b'{"status":"success","data":{"token":"'
        body = response.body
        if got[:4] != (200, JSON, False, False) or not body.startswith(prefix) or \
                not body.endswith(b'"}}\n'):
            return self.fail("token: wrong answer", request, got)
        token = body[len(prefix):-4]
        try:
            payload = json.loads(base64.urlsafe_b64decode(token.split(b".")[1] + b"=="))
            exp = int(payload["exp"])
        except (ValueError, KeyError, IndexError, TypeError):
            return self.fail("token: unreadable token", request, got)
        index = self.secrets.index_of(token)
        if index is None:
            return self.fail("token: signed with no secret ever written", request, got)
        newest = len(self.secrets.history) - 1
        allowed = {self.secrets.confirmed}
        if self.secrets.overlaps_rotation(start, end):
            allowed |= {self.secrets.confirmed - 1, newest}
        want_token = sign(self.secrets.history[index][1], exp, user, site)
        now = time.time()
        if token != want_token or index not in allowed or \
                not (now - 60 + 86400 <= exp <= now + 1 + 86400):
            self.fail("token: wrong token", request, token, want_token + f" (secret {sorted(allowed)})".encode())
        return index


def expected_rpc(words, params, user, site):
    need_user, need_site = COMMANDS[words]
    shaped = None if params is None else dict(params)
    if need_user or need_site:
        shaped = shaped or {}
        if need_user:
            shaped["user"] = user
        if need_site:
            shaped["site_search"] = site
    return compact({"command": list(words), "params": shaped})
