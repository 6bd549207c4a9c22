"""Shared fixtures: run the built brev as a process in a private config dir."""
import os
import subprocess

import pytest


BREV_BIN = os.environ.get("BREV_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "dev", "brev")


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"Result(code={self.code}, out={self.out!r}, err={self.err!r})"


@pytest.fixture
def brev(tmp_path):
    """Runs brev with a fresh home and config dir; extra environment as keyword arguments."""
    home = tmp_path / "home"
    home.mkdir()

    def run(*args, env=None, stdin=b"", unset=(), timeout=30):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
             "BREVANE_NO_AUTO_UPDATE": "1", "ASAN_OPTIONS": "detect_leaks=1",
             # Never the developer's own credential store: no session bus means secrets go to files.
             "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/brev-test-bus"}
        if env:
            e.update(env)
        for k in unset:
            e.pop(k, None)
        proc = subprocess.run([BREV_BIN, *args], input=stdin, capture_output=True, env=e, timeout=timeout)
        return Result(proc)

    run.home = home
    return run


# The scriptable HTTP double of the service (tests/service/http_double): brev reaches it through
# BREVANE_SERVER=<double.url>, plain http being allowed for loopback.
import sys as _sys  # noqa: E402

_sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "service"))
from http_double.server import HttpDouble  # noqa: E402


@pytest.fixture
def http_double():
    with HttpDouble() as d:
        yield d


# The stateful local vault (tests/service/localvault): the vault model served over the HTTP double, with one
# route module per area of the API.
from localvault import LocalVault  # noqa: E402


@pytest.fixture
def local_vault():
    with LocalVault() as lv:
        yield lv
