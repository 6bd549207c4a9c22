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


def base_env(home) -> dict:
    """The environment every run of brev starts from: the PATH, the given home, no automatic update, and never
    the developer's own credential store (no session bus means secrets go to files)."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "BREVANE_NO_AUTO_UPDATE": "1",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/brev-test-bus"}


@pytest.fixture
def brev(tmp_path):
    """Runs brev with a fresh home and config dir; extra environment as keyword arguments."""
    home = tmp_path / "home"
    home.mkdir()

    def run(*args, env=None, stdin=b"", unset=(), timeout=30):
        e = base_env(home)
        e["ASAN_OPTIONS"] = "detect_leaks=1"
        if env:
            e.update(env)
        for k in unset:
            e.pop(k, None)
        proc = subprocess.run([BREV_BIN, *args], input=stdin, capture_output=True, env=e, timeout=timeout)
        return Result(proc)

    run.home = home
    return run


def run(brev, m, *args, stdin=b"", fast_clock=True, **env):
    """Runs brev (the fixture) as the Agent of machine m (agentmachine.Machine): its config dir, the service
    double as the server, and the fast clock (every pause returns at once) unless fast_clock is False; extra
    environment as keyword arguments."""
    if fast_clock:
        env = {"BREV_TEST_FAST_CLOCK": "1", **env}
    return brev(*args, env=m.env(**env), stdin=stdin)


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
