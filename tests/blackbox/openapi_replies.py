#!/usr/bin/python3
"""The daemon's live replies checked against docs/openapi.yaml.

Every status that the description lists for an endpoint is provoked on a running daemon, and
each reply must be listed there: status, media type, body (against the schema) and described
headers. The description's statuses and the ones provoked here must be the same set, so a reply
added to either side without the other fails.

Usage: openapi_replies.py DAEMON DEMO_AGENT OPENAPI_YAML
"""

import base64
import hashlib
import hmac
import http.client
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import jsonschema
import yaml

DAEMON, DEMO_AGENT, DESCRIPTION = sys.argv[1:4]
API_KEY = "openapi-test-key"
SECRET = "openapi-test-secret"
MAX_BODY = 256
BOUND = 15  # seconds any wait may take on a loaded machine before the test gives up


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(payload, secret=SECRET):
    head = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(json.dumps(payload).encode())
    mac = hmac.new(secret.encode(), head.encode(), hashlib.sha256).digest()
    return head + "." + b64url(mac)


def live_token():
    return sign({"exp": int(time.time()) + 600, "username": "webuser1",
                 "site_path": "/home/webuser1/public_html"})


class Daemon:
    """The daemon under test on a free port, its output in a file."""

    def __init__(self, workdir, name, env):
        self.log_path = os.path.join(workdir, name + ".out")
        base = {
            "VERDANE_PROXY_HOST": "127.0.0.1",
            "VERDANE_PROXY_PORT": "0",
            "VERDANE_PROXY_LOG_FILE_PATHS": "stdout",
            "VERDANE_PROXY_SENTRY_DSN": "",
            "VERDANE_PROXY_SENTRY_TAGS_PATH": os.path.join(workdir, "no-tags"),
            "VERDANE_PROXY_MAX_BODY_BYTES": str(MAX_BODY),
        }
        base.update(env)
        with open(self.log_path, "wb") as out:
            self.process = subprocess.Popen([DAEMON], env=base, stdout=out,
                                            stderr=subprocess.STDOUT)
        self.port = self._wait_for_port()

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _wait_for_port(self):
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            found = re.search(r"Listening on 127\.0\.0\.1:(\d+)", self.output())
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("daemon did not listen:\n" + self.output())

    def stop(self):
        self.process.terminate()
        self.process.wait(BOUND)


class Reply:
    def __init__(self, raw, method):
        class Source:
            def makefile(self, *args, **kwargs):
                return io.BytesIO(raw)
        response = http.client.HTTPResponse(Source(), method=method)
        response.begin()
        self.status = response.status
        self.headers = response.headers
        self.body = response.read()


def exchange(port, request, method):
    """Sends `request` whole, half-closes, and reads the reply until the daemon closes.

    A refusal may come while the request is still being sent: a failed send must not stop the
    reading of what was answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as conn:
        try:
            conn.sendall(request)
            conn.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        while True:
            try:
                chunk = conn.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return Reply(b"".join(chunks), method)


def request(method, path, headers=(), body=b"", length=None):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    lines += list(headers)
    if body or length is not None or method == "POST":
        lines.append(f"Content-Length: {len(body) if length is None else length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def post_json(path, headers, value):
    return request("POST", path, ["Content-Type: application/json", *headers],
                   json.dumps(value).encode())


RPC = "/api/v1/rpc"
TOKEN = "/api/v1/token"
KEY = f"X-API-Key: {API_KEY}"
SITE = {"username": "webuser1", "site_path": "/home/webuser1/public_html"}
HUGE_HEADER = "X-Filler: " + "a" * (70 * 1024)
MALFORMED = b"GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"
UNKNOWN_CODING = ("POST /api/v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
                  "\r\n").encode()


def bearer():
    return f"Authorization: Bearer {live_token()}"


# (name, daemon, method, described path, request). Daemons: "agent" has its secret and a demo
# agent; "no-agent" has its secret and nobody on the agent's socket; "no-secret" has no secret.
def cases():
    return [
        ("health", "agent", "GET", "/health", request("GET", "/health")),
        ("health other method", "agent", "DELETE", "/health", request("DELETE", "/health")),
        ("health huge header", "agent", "GET", "/health",
         request("GET", "/health", [HUGE_HEADER])),
        ("health malformed", "agent", "GET", "/health", MALFORMED),

        ("token issued", "agent", "POST", TOKEN, post_json(TOKEN, [KEY], SITE)),
        ("token not json", "agent", "POST", TOKEN,
         request("POST", TOKEN, [KEY], b"{not json")),
        ("token empty username", "agent", "POST", TOKEN,
         post_json(TOKEN, [KEY], {"username": "", "site_path": "/x"})),
        ("token empty site path", "agent", "POST", TOKEN,
         post_json(TOKEN, [KEY], {"username": "u", "site_path": ""})),
        ("token without key", "agent", "POST", TOKEN, post_json(TOKEN, [], SITE)),
        ("token wrong key", "agent", "POST", TOKEN, post_json(TOKEN, ["X-API-Key: nope"], SITE)),
        ("token too large", "agent", "POST", TOKEN,
         request("POST", TOKEN, [KEY], b"{" + b" " * MAX_BODY + b"}")),
        ("token GET", "agent", "GET", TOKEN, request("GET", TOKEN)),
        ("token huge header", "agent", "POST", TOKEN,
         request("POST", TOKEN, [KEY, HUGE_HEADER], b"{}")),
        ("token without secret", "no-secret", "POST", TOKEN, post_json(TOKEN, [KEY], SITE)),

        ("rpc answered", "agent", "POST", RPC,
         post_json(RPC, [bearer()], {"command": ["config", "show"]})),
        ("rpc not json", "agent", "POST", RPC, request("POST", RPC, [bearer()], b"[1,")),
        ("rpc command not allowed", "agent", "POST", RPC,
         post_json(RPC, [bearer()], {"command": ["rm", "-rf"]})),
        ("rpc unknown transfer coding", "agent", "POST", RPC, UNKNOWN_CODING),
        ("rpc no token", "agent", "POST", RPC, post_json(RPC, [], {"command": ["config", "show"]})),
        ("rpc expired token", "agent", "POST", RPC,
         post_json(RPC, ["Authorization: Bearer " + sign({"exp": 1000, "username": "u"})],
                   {"command": ["config", "show"]})),
        ("rpc foreign token", "agent", "POST", RPC,
         post_json(RPC, ["Authorization: Bearer " + sign({"exp": int(time.time()) + 600},
                                                           "other")],
                   {"command": ["config", "show"]})),
        ("rpc too large", "agent", "POST", RPC,
         request("POST", RPC, [bearer()], b"x", length=MAX_BODY * 4)),
        ("rpc GET", "agent", "GET", RPC, request("GET", RPC)),
        ("rpc huge header", "agent", "POST", RPC, request("POST", RPC, [HUGE_HEADER], b"{}")),
        ("rpc agent away", "no-agent", "POST", RPC,
         post_json(RPC, [bearer()], {"command": ["config", "show"]})),
    ]


class OpenApiRepliesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DESCRIPTION, encoding="utf-8") as f:
            cls.spec = yaml.safe_load(f)
        cls.resolver = jsonschema.RefResolver("", cls.spec)
        cls.dir = tempfile.mkdtemp(prefix="oas")
        secrets = os.path.join(cls.dir, "secret")
        with open(secrets, "w") as f:
            f.write(SECRET)
        agent_socket = os.path.join(cls.dir, "agent.sock")
        cls.agent = subprocess.Popen([DEMO_AGENT, agent_socket], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + BOUND
        while not os.path.exists(agent_socket) and time.monotonic() < deadline:
            time.sleep(0.02)
        common = {"VERDANE_PROXY_API_KEY": API_KEY,
                  "VERDANE_PROXY_JWT_SECRET_PATH_OLD": os.path.join(cls.dir, "old")}
        cls.daemons = {
            "agent": Daemon(cls.dir, "agent", {
                **common, "VERDANE_PROXY_JWT_SECRET_PATH": secrets,
                "VERDANE_PROXY_SOCKET_PATH": agent_socket}),
            "no-agent": Daemon(cls.dir, "no-agent", {
                **common, "VERDANE_PROXY_JWT_SECRET_PATH": secrets,
                "VERDANE_PROXY_SOCKET_PATH": os.path.join(cls.dir, "nobody.sock")}),
            "no-secret": Daemon(cls.dir, "no-secret", {
                **common, "VERDANE_PROXY_JWT_SECRET_PATH": os.path.join(cls.dir, "missing"),
                "VERDANE_PROXY_SOCKET_PATH": agent_socket}),
        }

    @classmethod
    def tearDownClass(cls):
        for daemon in cls.daemons.values():
            daemon.stop()
        cls.agent.terminate()
        cls.agent.wait(BOUND)
        shutil.rmtree(cls.dir)

    def resolve(self, node):
        while "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def check_against(self, described, reply):
        content = described.get("content", {})
        if not content:
            self.assertEqual(reply.body, b"")
            self.assertNotIn("Content-Type", reply.headers)
        else:
            self.check_body(content, reply)
        for name, header in described.get("headers", {}).items():
            if name in reply.headers:
                jsonschema.Draft202012Validator(self.resolve(header)["schema"],
                                                resolver=self.resolver) \
                    .validate(reply.headers[name])

    def check_body(self, content, reply):
        media = reply.headers.get("Content-Type", "").split(";")[0].strip()
        self.assertIn(media, content, f"media type {media!r} not described")
        if media == "text/plain":
            self.assertEqual(reply.headers.get("Content-Type"), "text/plain; charset=utf-8")
            value = reply.body.decode("utf-8")
        else:
            value = json.loads(reply.body)
            self.assertTrue(reply.body.endswith(b"\n"))
        jsonschema.Draft202012Validator(content[media]["schema"], resolver=self.resolver) \
            .validate(value)

    def test_every_reply_is_described_and_every_described_status_is_sent(self):
        sent = set()
        for name, daemon, method, path, raw in cases():
            with self.subTest(name):
                reply = exchange(self.daemons[daemon].port, raw, method)
                sent.add((path, method.lower(), str(reply.status)))
                operation = self.spec["paths"][path].get(method.lower())
                responses = operation["responses"] if operation else {
                    "405": {"$ref": "#/components/responses/MethodNotAllowed"}}
                self.assertIn(str(reply.status), responses, reply.body)
                self.check_against(self.resolve(responses[str(reply.status)]), reply)
        described = {(path, method, status)
                     for path, item in self.spec["paths"].items()
                     for method, operation in item.items()
                     for status in operation["responses"]}
        self.assertEqual(described - sent, set(), "described but never provoked")

    def test_unlisted_path_gets_the_described_not_found(self):
        reply = exchange(self.daemons["agent"].port, request("GET", "/nothing/here"), "GET")
        self.assertEqual(reply.status, 404)
        self.check_against(self.resolve({"$ref": "#/components/responses/NotFound"}), reply)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
