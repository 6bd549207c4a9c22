"""The double itself: what it records and how it answers."""
import http.client
import json
import socket
import ssl
import subprocess
import sys
import time
import pathlib

import pytest

from http_double.server import (HttpDouble, Reply, delayed, dropped, html, json_padded, json_reply, oversized,
                                problem, redirect, with_successor)


def call(d, method, target, body=None, headers=None, timeout=5):
    c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=timeout)
    c.request(method, target, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheaders(), data


def test_records_every_request_exactly(http_double):
    http_double.script("POST", "/retrievals", json_reply(200, {"ok": True}))
    status, _, data = call(http_double, "POST", "/api/retrievals?x=a+b%2Fc", body=b'{"target":"Mail"}',
                           headers={"Authorization": "Bearer t", "X-Odd-Case": "v"})
    assert status == 200 and json.loads(data) == {"ok": True}
    [rec] = http_double.requests
    assert rec.method == "POST"
    assert rec.target == "/api/retrievals?x=a+b%2Fc"
    assert rec.query == "x=a+b%2Fc"
    assert rec.body == b'{"target":"Mail"}'
    assert ("X-Odd-Case", "v") in rec.headers
    assert rec.header("authorization") == "Bearer t"


def test_unscripted_routes_are_plain_404(http_double):
    status, headers, data = call(http_double, "GET", "/api/nowhere")
    assert status == 404
    assert dict(headers)["Content-Type"] == "text/plain"
    assert b"no reply scripted for GET /nowhere" in data


def test_replies_are_played_in_turn_and_the_last_one_stays(http_double):
    http_double.script("GET", "/agent/self", Reply(503), with_successor(json_reply(200, {}), "tok_b", 2))
    assert call(http_double, "GET", "/api/agent/self")[0] == 503
    for _ in range(2):
        status, headers, _ = call(http_double, "GET", "/api/agent/self")
        assert status == 200
        assert ("Brevane-Successor-Token", "tok_b") in headers
        assert ("Brevane-Successor-Generation", "2") in headers
    assert len(http_double.requests_to("GET", "/agent/self")) == 3


def test_problem_html_redirect_and_padding(http_double):
    http_double.script("GET", "/a", problem(409, "conflict", detail="busy", request_id="req_1"))
    http_double.script("GET", "/b", html(403))
    http_double.script("GET", "/c", redirect("http://elsewhere.invalid/x"))
    status, headers, data = call(http_double, "GET", "/api/a")
    assert status == 409 and dict(headers)["Content-Type"] == "application/problem+json"
    assert json.loads(data) == {"type": "about:blank", "title": "Refused", "status": 409, "code": "conflict",
                                "detail": "busy", "request_id": "req_1"}
    status, headers, data = call(http_double, "GET", "/api/b")
    assert status == 403 and dict(headers)["Content-Type"].startswith("text/html") and b"<html>" in data
    status, headers, _ = call(http_double, "GET", "/api/c")
    assert status == 302 and dict(headers)["Location"] == "http://elsewhere.invalid/x"
    assert len(json_padded(100)) == 100 and json.loads(json_padded(100))["pad"]


def test_oversized_body(http_double):
    http_double.script("GET", "/big", oversized(11 * 1024 * 1024))
    status, _, data = call(http_double, "GET", "/api/big")
    assert status == 200 and len(data) == 11 * 1024 * 1024
    json.loads(data)


def test_dropped_connection_answers_nothing(http_double):
    http_double.script("POST", "/write-approvals", dropped())
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        call(http_double, "POST", "/api/write-approvals", body=b"{}")
    [rec] = http_double.requests
    assert rec.body == b"{}"


def test_delay_holds_the_answer(http_double):
    http_double.script("GET", "/slow", delayed(0.3, json_reply(200, {})))
    start = time.monotonic()
    assert call(http_double, "GET", "/api/slow")[0] == 200
    assert time.monotonic() - start >= 0.3
    with pytest.raises(socket.timeout):
        call(http_double, "GET", "/api/slow", timeout=0.05)


def test_tls(self_signed):
    cert, key = self_signed
    with HttpDouble(tls=(cert, key)) as d:
        d.script("GET", "/agent/self", json_reply(200, {"tls": True}))
        assert d.url.startswith("https://127.0.0.1:")
        ctx = ssl.create_default_context()
        c = http.client.HTTPSConnection("127.0.0.1", d.port, context=ctx, timeout=5)
        with pytest.raises(ssl.SSLCertVerificationError):
            c.request("GET", "/api/agent/self")
        ctx = ssl.create_default_context(cafile=cert)
        c = http.client.HTTPSConnection("127.0.0.1", d.port, context=ctx, timeout=5)
        c.request("GET", "/api/agent/self")
        assert json.loads(c.getresponse().read()) == {"tls": True}


def test_driven_as_a_process():
    server = pathlib.Path(__file__).with_name("server.py")
    p = subprocess.Popen([sys.executable, str(server)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        hello = json.loads(p.stdout.readline())
        assert hello["url"] == f"http://127.0.0.1:{hello['port']}/api"

        def ask(obj):
            p.stdin.write(json.dumps(obj) + "\n")
            p.stdin.flush()
            return json.loads(p.stdout.readline())

        assert ask({"op": "script", "method": "GET", "path": "/x",
                    "replies": [{"status": 201, "headers": [["A", "b"]], "body": "hi"}, {"json_pad": 50}]}) == {"ok": True}

        class D:
            port = hello["port"]
        assert call(D, "GET", "/api/x")[2] == b"hi"
        assert len(call(D, "GET", "/api/x")[2]) == 50
        recs = ask({"op": "requests"})["requests"]
        assert [r["target"] for r in recs] == ["/api/x", "/api/x"]
        assert ask({"op": "clear"}) == {"ok": True}
        assert ask({"op": "requests"})["requests"] == []
    finally:
        p.stdin.close()
        assert p.wait(timeout=10) == 0


def test_handlers_compute_replies_from_the_request_and_scripts_override_them():
    import urllib.request
    seen = []
    with HttpDouble() as d:
        d.handle("GET", "/secrets/{sec}/versions", lambda rec, p: json_reply(200, {"sec": p["sec"]}))
        d.on_arrival(lambda rec: seen.append(rec.path))
        with urllib.request.urlopen(d.url + "/secrets/a%2Fb/versions") as r:
            assert json.loads(r.read()) == {"sec": "a/b"}
        d.script("GET", "/secrets/x/versions", json_reply(201, {"scripted": True}))
        with urllib.request.urlopen(d.url + "/secrets/x/versions") as r:
            assert r.status == 201
        with urllib.request.urlopen(d.url + "/secrets/y/versions") as r:
            assert json.loads(r.read()) == {"sec": "y"}
        assert seen == ["/api/secrets/a%2Fb/versions", "/api/secrets/x/versions", "/api/secrets/y/versions"]
