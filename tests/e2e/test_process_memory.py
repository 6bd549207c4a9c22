"""brev keeps its memory to itself, seen from another process of the same unprivileged user: a running brev is
not dumpable (its /proc files such as environ and mem belong to root, so a run child cannot read its
parent's environment) and has a core size limit of zero, so SIGQUIT while it waits leaves no core; the
program run starts gets the dumpable flag and the core limit back. Runs brev as nobody, so it needs root
to start it."""
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from agentmachine import Machine
from conftest import BREV_BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="starts brev as nobody, which takes root")

# The core limit brev is started with: a core would be written if nothing lowered it.
START_CORE = 1 << 30


@pytest.fixture
def nobody(local_vault):
    """A machine whose config dir, working directory and brev binary belong to or are open to nobody."""
    lv = local_vault
    base = pathlib.Path(tempfile.mkdtemp(prefix="brev-nobody-"))
    try:
        base.chmod(0o755)
        m = Machine.pinned(base, lv)
        agent = lv.tokens[m.token]
        lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
        lv.values.set("Stripe", "ops", "api-key", b"sk_live_abc", readers=[agent], env_name="STRIPE_KEY")
        work = base / "work"
        work.mkdir()
        binary = base / "brev"
        shutil.copy(BREV_BIN, binary)
        binary.chmod(0o755)
        for p in [m.dir, work, *m.dir.rglob("*")]:
            shutil.chown(p, "nobody", "nogroup")
        yield lv, m, agent, work, str(binary)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def start(binary, m, work, *args):
    # The sanitizer of test builds would lower the core limit before main on its own.
    env = {"PATH": "/usr/bin:/bin", "HOME": str(work), "BREVANE_NO_AUTO_UPDATE": "1",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/brev-test-bus",
           "ASAN_OPTIONS": "detect_leaks=0:disable_coredump=0", **m.env()}
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    core = START_CORE if hard == resource.RLIM_INFINITY else min(START_CORE, hard)

    def raise_core_limit():
        resource.setrlimit(resource.RLIMIT_CORE, (core, hard))

    proc = subprocess.Popen([binary, *args], cwd=work, env=env, user="nobody", group="nogroup", extra_groups=[],
                            preexec_fn=raise_core_limit, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    return proc, core


def soft_core_limit(limits_text):
    line = next(line for line in limits_text.splitlines() if line.startswith("Max core file size"))
    return line.split()[4]


def test_a_run_child_cannot_read_its_parents_environment(nobody):
    lv, m, agent, work, binary = nobody
    lv.asks.allow(agent, "Stripe")
    script = ('if cat /proc/$PPID/environ >/dev/null 2>&1; then echo environ read; else echo environ refused; fi; '
              'echo "parent owner $(stat -c %u /proc/$PPID/environ)"; '
              'grep "^Max core file size" /proc/$PPID/limits; grep "^Max core file size" /proc/$$/limits; '
              'echo "own owner $(stat -c %u /proc/$$/environ)"')
    proc, core = start(binary, m, work, "run", "Stripe", "--", "sh", "-c", script)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, (out, err)
    lines = out.decode().splitlines()
    assert lines[0] == "environ refused"
    assert lines[1] == "parent owner 0"                      # not dumpable: its /proc files are root's
    assert soft_core_limit(lines[2]) == "0"
    assert soft_core_limit(lines[3]) == str(core)            # the child has its start limit back
    assert lines[4] == "own owner 65534"                     # and is dumpable again


def test_sigquit_while_waiting_leaves_no_core(nobody):
    lv, m, agent, work, binary = nobody
    lv.asks.allow(agent, "Stripe", ask=["pending"])
    proc, _ = start(binary, m, work, "get", "Stripe", "--reason", "deploy")
    try:
        # Waiting on the Ask: by then the token and the Agent key have been read.
        for _ in range(600):
            if lv.asks.approvals or proc.poll() is not None:
                break
            time.sleep(0.05)
        assert lv.asks.approvals, proc.communicate(timeout=10)
        status = pathlib.Path(f"/proc/{proc.pid}")
        assert (status / "environ").stat().st_uid == 0
        assert soft_core_limit((status / "limits").read_text()) == "0"
        proc.send_signal(signal.SIGQUIT)
        proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGQUIT
    assert [p.name for p in work.iterdir() if p.name.startswith("core")] == []
