"""A scriptable HTTP double of the service, on loopback only.

It serves under a base path, records every request exactly as it came (method, raw target, header fields
in order with their original names, body bytes) and answers each route with scripted replies: a status,
header fields and a body, optionally after a delay, or no answer at all (the connection is dropped after
the request was read). Unscripted routes get a plain-text 404 that no client mistakes for the service.

Use it from Python:

    with HttpDouble() as d:
        d.script("GET", "/agent/self", json_reply(200, {...}))
        ... d.url ... d.requests ...

Beside scripted replies, a route can be computed from the request: d.handle("POST", "/secrets/{sec}/versions",
fn) calls fn(rec, params) (params: the {names} of the pattern, unescaped) and sends the Reply it returns. A
scripted reply for the same method and path wins over a handler, so a test can make one answer deviate.
d.on_arrival(fn) calls fn(rec) for every request after it was read and before it is answered (a test that
checks what is on disk at that moment, or stops the client there); d.on_reply(fn) calls fn(rec, reply) once a
handler has answered, before the answer is sent. HttpDouble(port=N) serves on that loopback port (default: any
free one).

or as a process driven over stdin and stdout (one JSON object per line), for tests in other languages:

    python3 server.py [--base /api] [--tls CERT KEY]
    -> {"port": 40123, "url": "http://127.0.0.1:40123/api", "origin": "http://127.0.0.1:40123"}
    <- {"op": "script", "method": "GET", "path": "/agent/self", "replies": [{"status": 503}, {...}]}
    -> {"ok": true}
    <- {"op": "requests"}
    -> {"requests": [{"method": "GET", "target": "/api/agent/self", "headers": [["Host", "..."]], "body": "<base64>"}]}
    <- {"op": "clear"}
    -> {"ok": true}
The process ends when its stdin closes.

A reply given as JSON has the members status, headers ([[name, value], ...] or {name: value}), body (text), body_b64,
json_pad (a valid JSON object of exactly that many bytes, for oversized answers), delay (seconds before
the answer is written), and drop (true: close the connection without answering).
"""

from __future__ import annotations

import base64
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Iterable


@dataclass
class Reply:
    status: int = 200
    headers: list = field(default_factory=list)
    body: bytes = b""
    delay: float = 0.0
    drop: bool = False

    @staticmethod
    def from_json(obj: dict) -> "Reply":
        body = b""
        if "body" in obj:
            body = obj["body"].encode("utf-8")
        if "body_b64" in obj:
            body = base64.b64decode(obj["body_b64"])
        if "json_pad" in obj:
            body = json_padded(int(obj["json_pad"]))
        headers = obj.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        return Reply(status=int(obj.get("status", 200)),
                     headers=[(str(k), str(v)) for k, v in headers],
                     body=body, delay=float(obj.get("delay", 0)), drop=bool(obj.get("drop", False)))


@dataclass
class Recorded:
    method: str
    target: str          # the request target exactly as sent: path and query, or an absolute URL via a proxy
    headers: list        # [(name, value)] in order, names as the client wrote them
    body: bytes

    @property
    def path(self) -> str:
        return urllib.parse.urlsplit(self.target).path

    @property
    def query(self) -> str:
        return urllib.parse.urlsplit(self.target).query

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self) -> list:
        return [k.lower() for k, _ in self.headers]

    def json(self):
        return json.loads(self.body)

    def to_json(self) -> dict:
        return {"method": self.method, "target": self.target, "headers": [list(h) for h in self.headers],
                "body": base64.b64encode(self.body).decode("ascii")}


# Reply builders.

def json_reply(status: int, obj, headers: Iterable = ()) -> Reply:
    return Reply(status, [("Content-Type", "application/json")] + list(headers),
                 json.dumps(obj, separators=(",", ":")).encode())


def problem(status: int, code: str | None, title: str = "Refused", detail: str | None = None,
            media_type: str = "application/problem+json", headers: Iterable = (), **extra) -> Reply:
    body = {"type": "about:blank", "title": title, "status": status}
    if code is not None:
        body["code"] = code
    if detail is not None:
        body["detail"] = detail
    body.update(extra)
    return Reply(status, [("Content-Type", media_type)] + list(headers),
                 json.dumps(body, separators=(",", ":")).encode())


def html(status: int) -> Reply:
    page = f"<html><head><title>{status}</title></head><body><h1>{status}</h1></body></html>"
    return Reply(status, [("Content-Type", "text/html; charset=utf-8")], page.encode())


def dropped() -> Reply:
    return Reply(drop=True)


def delayed(seconds: float, reply: Reply) -> Reply:
    return Reply(reply.status, list(reply.headers), reply.body, seconds, reply.drop)


def json_padded(size: int) -> bytes:
    """A valid JSON object of exactly size bytes (at least 10)."""
    head, tail = b'{"pad":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def oversized(size: int = 11 * 1024 * 1024) -> Reply:
    return Reply(200, [("Content-Type", "application/json")], json_padded(size))


def malformed(status: int = 200) -> Reply:
    return Reply(status, [("Content-Type", "application/json")], b'{"agent": {"id": ')


def redirect(location: str, status: int = 302) -> Reply:
    return Reply(status, [("Location", location)], b"")


def with_successor(reply: Reply, token: str, generation: int | None = None) -> Reply:
    h = [("Brevane-Successor-Token", token)]
    if generation is not None:
        h.append(("Brevane-Successor-Generation", str(generation)))
    return Reply(reply.status, list(reply.headers) + h, reply.body, reply.delay, reply.drop)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "double"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _serve(self):
        double: HttpDouble = self.server.double  # type: ignore[attr-defined]
        body = self._read_body()
        rec = Recorded(self.command, self.path, list(self.headers.items()), body)
        reply = double._record_and_pick(rec)
        if reply.delay:
            time.sleep(reply.delay)
        if reply.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        try:
            self.send_response(reply.status)
            names = {k.lower() for k, _ in reply.headers}
            for k, v in reply.headers:
                self.send_header(k, v)
            if "content-length" not in names:
                self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply.body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, double, tls_context, port: int = 0):
        self.double = double
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", port), _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the request's own thread, so a client that refuses the certificate
        # does not hold up the others.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                self.double.handshake_failures += 1
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


class HttpDouble:
    """The double; a context manager that starts and stops it."""

    def __init__(self, base_path: str = "/api", tls: tuple[str, str] | None = None, port: int = 0):
        self.base_path = base_path.rstrip("/")
        ctx = None
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
        self._lock = threading.Lock()
        self._routes: dict[tuple[str, str], list[Reply]] = {}
        self._handlers: list[tuple[str, list[str], object]] = []
        self._arrival_hooks: list = []
        self._reply_hooks: list = []
        self._requests: list[Recorded] = []
        self.handshake_failures = 0
        self._server = _Server(self, ctx, port)
        self.port = self._server.server_address[1]
        scheme = "https" if tls else "http"
        self.origin = f"{scheme}://127.0.0.1:{self.port}"
        self.url = self.origin + self.base_path
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    def start(self) -> "HttpDouble":
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, method: str, path: str, *replies: Reply):
        """Answers method and path (below the base path, without query) with the replies in turn; the last
        one keeps answering."""
        with self._lock:
            self._routes[(method.upper(), path)] = list(replies)

    def handle(self, method: str, pattern: str, fn):
        """Answers method and a path matching pattern ("/secrets/{sec}/versions": a {name} matches one
        segment) with fn(rec, params); the handler added last wins among patterns that match."""
        with self._lock:
            self._handlers.append((method.upper(), pattern.strip("/").split("/"), fn))

    def on_arrival(self, fn):
        """Calls fn(rec) for each request before it is answered."""
        with self._lock:
            self._arrival_hooks.append(fn)

    def on_reply(self, fn):
        """Calls fn(rec, reply) for each request a handler answered, after the handler and before the answer is
        sent (a stateful double that keeps what the answer says)."""
        with self._lock:
            self._reply_hooks.append(fn)

    def clear(self):
        """Forgets the scripted replies and the recorded requests (handlers and hooks stay)."""
        with self._lock:
            self._routes.clear()
            self._requests.clear()

    @property
    def requests(self) -> list[Recorded]:
        with self._lock:
            return list(self._requests)

    def requests_to(self, method: str, path: str) -> list[Recorded]:
        return [r for r in self.requests if r.method == method and self._route_path(r) == path]

    def _route_path(self, rec: Recorded) -> str:
        path = urllib.parse.unquote(rec.path)
        if self.base_path and (path == self.base_path or path.startswith(self.base_path + "/")):
            return path[len(self.base_path):]
        return path

    def _match_handler(self, method: str, rec: Recorded):
        raw = rec.path
        if self.base_path and (raw == self.base_path or raw.startswith(self.base_path + "/")):
            raw = raw[len(self.base_path):]
        # Split before unescaping, so an escaped "/" stays inside its segment.
        segments = [urllib.parse.unquote(x) for x in raw.strip("/").split("/")]
        for m, pattern, fn in reversed(self._handlers):
            if m != method or len(pattern) != len(segments):
                continue
            params = {}
            for want, got in zip(pattern, segments):
                if want.startswith("{") and want.endswith("}"):
                    params[want[1:-1]] = got
                elif want != got:
                    break
            else:
                return fn, params
        return None, None

    def _record_and_pick(self, rec: Recorded) -> Reply:
        key = (rec.method, self._route_path(rec))
        with self._lock:
            self._requests.append(rec)
            hooks = list(self._arrival_hooks)
        for hook in hooks:
            hook(rec)
        with self._lock:
            replies = self._routes.get(key)
            if replies:
                return replies.pop(0) if len(replies) > 1 else replies[0]
            fn, params = self._match_handler(rec.method, rec)
        if fn is not None:
            reply = fn(rec, params)
            with self._lock:
                hooks = list(self._reply_hooks)
            for hook in hooks:
                hook(rec, reply)
            return reply
        return Reply(404, [("Content-Type", "text/plain")],
                     f"http double: no reply scripted for {key[0]} {key[1]}\n".encode())


def _main(argv: list[str]) -> int:
    base, tls = "/api", None
    i = 0
    while i < len(argv):
        if argv[i] == "--base":
            base = argv[i + 1]
            i += 2
        elif argv[i] == "--tls":
            tls = (argv[i + 1], argv[i + 2])
            i += 3
        else:
            print(f"unknown argument {argv[i]!r}", file=sys.stderr)
            return 2
    double = HttpDouble(base, tls).start()

    def say(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    say({"port": double.port, "url": double.url, "origin": double.origin})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            op = cmd.get("op")
            if op == "script":
                double.script(cmd["method"], cmd["path"], *[Reply.from_json(r) for r in cmd["replies"]])
                say({"ok": True})
            elif op == "requests":
                say({"requests": [r.to_json() for r in double.requests],
                     "handshake_failures": double.handshake_failures})
            elif op == "clear":
                double.clear()
                say({"ok": True})
            else:
                say({"error": f"unknown op {op!r}"})
        except Exception as exc:  # noqa: BLE001 - reported to the driver
            say({"error": str(exc)})
    double.stop()
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
