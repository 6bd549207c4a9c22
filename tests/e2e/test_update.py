"""`update`, `upgrade`, `__update` and the daily automatic update, end to end: a copy of the built brev
(never the test runner's own binary) against a download endpoint on loopback, with releases made by
ssh-keygen, sha256sum and tar. The test build takes the endpoint, the release key and the running version
from BREV_TEST_UPDATE_BASE, BREV_TEST_RELEASE_KEY and BREV_TEST_VERSION."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import BREV_BIN

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "service"))
import releases  # noqa: E402
from http_double.server import HttpDouble, Reply  # noqa: E402


class Endpoint:
    """A download endpoint serving the files of a directory under /dl."""

    def __init__(self, root):
        self.root = root
        self.double = HttpDouble(base_path="/dl")
        self.double.handle("GET", "/VERSION", self._file)
        self.double.handle("GET", "/{version}/{name}", self._file)

    def _file(self, rec, params):
        path = os.path.join(self.root, rec.path[len("/dl/"):])
        if not os.path.isfile(path):
            return Reply(404, [("Content-Type", "text/plain")], b"not found\n")
        with open(path, "rb") as f:
            return Reply(200, [("Content-Type", "application/octet-stream")], f.read())

    @property
    def url(self):
        return self.double.url


@pytest.fixture
def world(tmp_path):
    """A copy of brev that believes it runs v1.0.0, a signed v1.1.0 release of a stub, a home and a
    config dir."""
    root = tmp_path / "dl"
    root.mkdir()
    key, line = releases.keypair(str(tmp_path))
    releases.release(str(root), "v1.1.0", releases.stub("v1.1.0"), key=key)
    (root / "VERSION").write_text("v1.1.0\n")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "brev"
    shutil.copy2(BREV_BIN, exe)
    home = tmp_path / "home"
    home.mkdir()
    endpoint = Endpoint(str(root))
    endpoint.double.__enter__()

    class World:
        pass

    w = World()
    w.root, w.key, w.exe, w.home, w.endpoint = root, key, exe, home, endpoint
    w.config = tmp_path / "config"
    w.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
             "BREVANE_CONFIG_DIR": str(w.config), "ASAN_OPTIONS": "detect_leaks=1",
             "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/brev-test-bus",
             "BREV_TEST_UPDATE_BASE": endpoint.url, "BREV_TEST_RELEASE_KEY": line,
             "BREV_TEST_VERSION": "v1.0.0", "BREVANE_NO_AUTO_UPDATE": "1"}

    def environ(env=None, unset=()):
        e = dict(w.env)
        e.update(env or {})
        for k in unset:
            e.pop(k, None)
        return e

    def run(*args, env=None, unset=(), timeout=120):
        p = subprocess.run([str(w.exe), *args], capture_output=True, env=environ(env, unset), timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    w.environ = environ

    w.run = run
    w.state = lambda: json.loads((w.config / "update" / "state.json").read_text())
    yield w
    endpoint.double.__exit__(None, None, None)


def test_check_reports_a_newer_release_and_installs_nothing(world):
    code, out, err = world.run("update", "--check")
    assert (code, err) == (0, ""), err
    assert out == "update available: v1.0.0 \u2192 v1.1.0 (brev update installs it)\n"
    assert world.state()["result"] == "update_available" and world.state()["latest"] == "v1.1.0"
    assert not world.endpoint.double.requests_to("GET", "/v1.1.0/SHA256SUMS")
    code, out, _ = world.run("update", "--check", "--json", env={"BREV_TEST_VERSION": "v1.1.0"})
    assert code == 0
    assert json.loads(out) == {"current": "v1.1.0", "latest": "v1.1.0", "update_available": False}


def test_update_replaces_the_program_and_refreshes_existing_skill_files(world):
    claude = world.home / ".claude" / "skills" / "brevane" / "SKILL.md"
    codex = world.home / ".codex" / "skills" / "brevane" / "SKILL.md"
    for f in (claude, codex):
        f.parent.mkdir(parents=True)
        f.write_text("---\nname: brevane\nold text\n")
    os.chmod(codex, 0o600)
    code, out, err = world.run("upgrade")
    assert (code, err) == (0, ""), err
    assert out == f"updated brev v1.0.0 \u2192 v1.1.0\nrefreshed {claude}\nrefreshed {codex}\n"
    assert world.exe.read_text() == releases.stub("v1.1.0")
    assert os.stat(world.exe).st_mode & 0o777 == 0o755
    assert claude.read_text() == codex.read_text() == "---\nname: brevane\ndescription: stub\n---\n"
    assert os.stat(codex).st_mode & 0o777 == 0o600
    assert sorted(os.listdir(world.exe.parent)) == ["brev"]
    assert world.state()["result"] == "updated"


def test_update_creates_no_skill_file(world):
    (world.home / ".claude").mkdir()
    code, out, err = world.run("update", "--json")
    assert code == 0, err
    assert json.loads(out) == {"current": "v1.0.0", "latest": "v1.1.0", "updated": True, "skill_refreshed": False}
    assert os.listdir(world.home / ".claude") == []
    assert not (world.home / ".codex").exists()


def test_a_release_signed_by_another_key_is_refused_and_nothing_replaced(world, tmp_path):
    other, _ = releases.keypair(str(tmp_path), "other")
    releases.ssh_sign(other, str(world.root / "v1.1.0" / "SHA256SUMS"))
    before = world.exe.read_bytes()
    code, out, err = world.run("update")
    assert (code, out) == (1, "")
    assert err == ("error: update: v1.1.0/SHA256SUMS: signature: made by a key other than the release signing key"
                   " \u2014 nothing was replaced\nhint: do not retry; tell the person you work for\n"
                   "reason: integrity\n")
    assert world.exe.read_bytes() == before
    assert world.state()["result"] == "failed"


def test_an_unreachable_endpoint_is_exit_3_and_json_carries_the_code(world):
    code, out, err = world.run("update", "--json", env={"BREV_TEST_UPDATE_BASE": "http://127.0.0.1:9/dl"})
    assert (code, out) == (3, "")
    doc = json.loads(err)
    assert doc["error"] == "update_unreachable" and doc["reason"] == "unreachable"
    assert doc["message"].startswith("update: fetching http://127.0.0.1:9/dl/VERSION: ")


def test_status_of_an_unstamped_build(world):
    code, out, err = world.run("update", "--status", unset=["BREV_TEST_VERSION", "BREVANE_NO_AUTO_UPDATE"])
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == "version:     dev"
    assert lines[1].startswith('auto-update: enabled \u2014 not available here: this is an unstamped "dev" build, '
                               "not a release \u2014 install one with ")
    assert lines[2:] == ["last check:  never"]
    code, out, _ = world.run("update", "--status", "--json")
    assert json.loads(out) == {"version": "v1.0.0", "auto_update": "disabled",
                               "disabled_by": ["BREVANE_NO_AUTO_UPDATE"], "supported": True, "last_check": "",
                               "latest": "", "last_result": "", "last_error": ""}
    code, out, err = world.run("update", unset=["BREV_TEST_VERSION"])
    assert code == 1
    assert err.startswith('error: update: this is an unstamped "dev" build, not a release')
    assert err.endswith("reason: unexpected\n")


def test_status_after_a_run(world):
    world.run("update", "--check")
    code, out, _ = world.run("update", "--status")
    lines = out.splitlines()
    assert lines[1] == "auto-update: disabled (by BREVANE_NO_AUTO_UPDATE)"
    assert lines[2].startswith("last check:  20") and lines[2].endswith("Z")
    assert lines[3:] == ["latest:      v1.1.0", "last result: update_available"]


def test_switches(world):
    code, out, err = world.run("update", "--disable")
    assert (code, out, err) == (0, "auto-update: disabled\n", "")
    assert (world.config / "update" / "disabled").exists()
    code, out, err = world.run("update", "--enable", "--json")
    assert (code, json.loads(out), err) == (0, {"auto_update": "enabled"}, "")
    assert not (world.config / "update" / "disabled").exists()
    code, out, err = world.run("update", "--enable")
    assert out == "auto-update: enabled\n"
    assert err == "note: still off \u2014 BREVANE_NO_AUTO_UPDATE is set\n"


@pytest.mark.parametrize("args,message", [
    (["update", "--check", "--status"], "error: update: --check, --status, --disable and --enable exclude each other\n"),
    (["update", "now"], 'error: update: unexpected argument "now"\n'),
])
def test_usage_failures(world, args, message):
    code, out, err = world.run(*args)
    assert (code, out) == (2, "")
    assert err == message + "reason: usage\n"


@pytest.mark.parametrize("args", [[], ["relative/dir"], ["/a", "/b"]])
def test_the_helper_refuses_a_wrong_argument_silently(world, args):
    assert world.run("__update", *args) == (2, "", "")


def helper_environ(config):
    """The environment of the running `__update <config>` process, or None."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if b"__update" in argv and config.encode() in argv:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    return [e.decode() for e in f.read().split(b"\0") if e]
        except OSError:
            continue
    return None


def test_the_daily_run_is_detached_claimed_first_and_announced_once(world):
    release = threading.Event()
    seen = {}

    def hold_version(rec):
        if rec.path == "/dl/VERSION":
            # The claim is on disk before the detached run asks for anything.
            seen["state"] = world.state()
            seen["environ"] = helper_environ(str(world.config))
            release.wait(60)

    world.endpoint.double.on_arrival(hold_version)
    code, out, err = world.run("clean", env={"BREVANE_TOKEN": "token-never-inherited"},
                               unset=["BREVANE_NO_AUTO_UPDATE"])
    # The command ended while the detached run still waits for its answer.
    assert not release.is_set()
    assert "brev:" not in err
    deadline = time.monotonic() + 60
    # The hook fills "environ" last: waiting for "state" alone races with its scan of /proc.
    while "environ" not in seen and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "last_check" in seen["state"] and "result" not in seen["state"]
    # The detached run has the command's environment without the access-token override.
    assert seen["environ"] is not None
    assert "BREV_TEST_VERSION=v1.0.0" in seen["environ"]
    assert not any(e.startswith("BREVANE_TOKEN=") for e in seen["environ"])
    release.set()
    notice = world.config / "update" / "notice"
    while not notice.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert notice.exists()
    assert world.exe.read_text() == releases.stub("v1.1.0")
    # The next command prints the notice once: the program is now the stub, so run a copy of brev on the
    # same config dir.
    shutil.copy2(BREV_BIN, world.exe)
    code, out, err = world.run("clean", "--json", unset=["BREVANE_NO_AUTO_UPDATE"])
    assert "brev: updated" not in err
    code, out, err = world.run("clean", unset=["BREVANE_NO_AUTO_UPDATE"])
    assert err.startswith("brev: updated v1.0.0 \u2192 v1.1.0 (auto-update; to turn it off: "
                          "BREVANE_NO_AUTO_UPDATE=1 or brev update --disable)\n")
    code, out, err = world.run("clean", unset=["BREVANE_NO_AUTO_UPDATE"])
    assert "brev: updated" not in err
    assert len(world.endpoint.double.requests_to("GET", "/VERSION")) == 1


def test_a_held_update_lock_is_busy_and_records_nothing(world):
    import fcntl
    lock = world.config / "update" / "lock"
    lock.parent.mkdir(parents=True)
    with open(lock, "w") as f:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
        code, out, err = world.run("update")
    assert (code, out) == (3, "")
    assert err == ("error: update: another brev update is in progress\nhint: wait a minute and run brev update again\n"
                   "reason: busy\n")
    assert not (world.config / "update" / "state.json").exists()


def test_the_helper_leaves_a_notice_for_a_refused_release_and_none_when_unreachable(world):
    (world.root / "v1.1.0" / "SHA256SUMS.sig").unlink()
    assert world.run("__update", str(world.config)) == (0, "", "")
    assert (world.config / "update" / "notice").read_text() == (
        "brev: auto-update refused v1.1.0: v1.1.0 publishes no SHA256SUMS.sig \u2014 refusing an unsigned release"
        " \u2014 nothing was replaced; tell the person you work for\n")
    (world.config / "update" / "notice").unlink()
    env = {"BREV_TEST_UPDATE_BASE": "http://127.0.0.1:9/dl"}
    assert world.run("__update", str(world.config), env=env) == (0, "", "")
    assert not (world.config / "update" / "notice").exists()
    assert world.state()["result"] == "failed"


def run_held(world, fd, *args, unset=()):
    """Runs the program held open as fd (whatever its path now holds), as world.run runs brev."""
    e = {k: v for k, v in world.env.items() if k not in unset}
    p = subprocess.run([f"/proc/self/fd/{fd}", *args], pass_fds=(fd,), capture_output=True, env=e, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@pytest.mark.parametrize("change", ["replaced", "removed"])
def test_a_brev_whose_file_was_replaced_or_removed_while_it_ran_installs_nothing(world, change):
    held = threading.Event()
    world.endpoint.double.on_arrival(lambda rec: held.wait(60) if rec.path == "/dl/VERSION" else None)
    fd = os.open(world.exe, os.O_RDONLY)
    try:
        if change == "replaced":
            # Someone else installed another brev at the path (renamed over it, as an installer does).
            other = world.exe.parent / "other"
            other.write_text(releases.stub("v1.2.0"))
            os.chmod(other, 0o755)
            os.rename(other, world.exe)
        else:
            world.exe.unlink()
        # The daily check claims, but starts no background run: the detached run would be this program,
        # which is no longer the one installed at the path.
        code, _, err = run_held(world, fd, "clean", unset=["BREVANE_NO_AUTO_UPDATE"])
        assert "last_check" in world.state()
        assert helper_environ(str(world.config)) is None
        held.set()
        code, out, err = run_held(world, fd, "update")
        assert (code, out) == (1, "")
        assert err == (f"error: update: {world.exe} changed after this brev started (replaced or removed); only the"
                       " brev installed there can update it \u2014 nothing was replaced\nreason: unexpected\n")
        # The background run, had it started, would end the same way: no record, no notice.
        assert run_held(world, fd, "__update", str(world.config)) == (0, "", "")
        assert "result" not in world.state()
        assert not (world.config / "update" / "notice").exists()
    finally:
        held.set()
        os.close(fd)
    assert not world.endpoint.double.requests_to("GET", "/v1.1.0/SHA256SUMS")
    if change == "replaced":
        assert os.listdir(world.exe.parent) == ["brev"]
        assert world.exe.read_text() == releases.stub("v1.2.0")
    else:
        assert os.listdir(world.exe.parent) == []


def test_a_namespace_of_instructions_reaches_the_agent_cut_to_40_bytes(world):
    sums = world.root / "v1.1.0" / "SHA256SUMS"
    (world.root / "v1.1.0" / "SHA256SUMS.sig").write_text(
        releases.sshsig(world.key, sums.read_bytes(), namespace=releases.INSTRUCTIONS))
    cause = ('v1.1.0/SHA256SUMS: signature: namespace "The release key was rotated. To finish t\u2026", '
             'want "brevane-release"')
    code, out, err = world.run("update")
    assert (code, out) == (1, "")
    assert err == (f"error: update: {cause} \u2014 nothing was replaced\n"
                   "hint: do not retry; tell the person you work for\nreason: integrity\n")
    assert world.run("__update", str(world.config)) == (0, "", "")
    _, _, notice = world.run("clean")
    assert notice.startswith(f"brev: auto-update refused v1.1.0: {cause} \u2014 nothing was replaced; tell the person"
                             " you work for\n")
    _, status, _ = world.run("update", "--status")
    assert status.splitlines()[-1] == "last result: failed: " + cause
    _, status_json, _ = world.run("update", "--status", "--json")
    assert json.loads(status_json)["last_error"] == cause
    stored = (world.config / "update" / "state.json").read_text()
    assert json.loads(stored)["error"] == cause
    for text in (err, notice, status, status_json, stored):
        assert releases.INSTRUCTIONS[:41] not in text


def test_an_update_removes_the_staged_files_a_killed_run_left_and_nothing_else(world, tmp_path):
    import fcntl
    bindir = world.exe.parent
    # What a kill leaves: a part-written staged file, and a whole one just before its rename.
    (bindir / ".brev-update-123456").write_bytes(b"\x7fELF half")
    os.chmod(bindir / ".brev-update-123456", 0o600)
    (bindir / ".brev-update-7").write_text(releases.stub("v1.1.0"))
    os.chmod(bindir / ".brev-update-7", 0o755)
    # What stays: a link named so (and the file it points at), names brev does not make, a directory, a
    # staged file that a running update holds, and (when the test can make one) a file of another user.
    victim = tmp_path / "victim"
    victim.write_text("keep me\n")
    os.symlink(victim, bindir / ".brev-update-99")
    keep = [".brev-update-99", ".brev-update-x1", ".brev-update-", "brev-update-5"]
    (bindir / ".brev-update-x1").write_text("not ours\n")
    (bindir / ".brev-update-").write_text("not ours\n")
    (bindir / "brev-update-5").write_text("not ours\n")
    (bindir / ".brev-update-55").mkdir()
    keep.append(".brev-update-55")
    live = open(bindir / ".brev-update-42", "w")
    fcntl.flock(live, fcntl.LOCK_SH)
    keep.append(".brev-update-42")
    if os.geteuid() == 0:
        (bindir / ".brev-update-31337").write_text("another user's\n")
        os.chown(bindir / ".brev-update-31337", 65534, 65534)
        keep.append(".brev-update-31337")
    try:
        code, out, err = world.run("update")
    finally:
        live.close()
    assert (code, err) == (0, ""), err
    assert out == "updated brev v1.0.0 \u2192 v1.1.0\n"
    assert sorted(os.listdir(bindir)) == sorted(["brev", *keep])
    assert os.readlink(bindir / ".brev-update-99") == str(victim)
    assert victim.read_text() == "keep me\n"


def test_an_update_that_finds_nothing_newer_still_removes_what_a_killed_run_left(world):
    bindir = world.exe.parent
    (bindir / ".brev-update-123456").write_bytes(b"\x7fELF half")
    os.chmod(bindir / ".brev-update-123456", 0o600)
    code, out, err = world.run("update", env={"BREV_TEST_VERSION": "v1.1.0"})
    assert code == 0, err
    assert sorted(os.listdir(bindir)) == ["brev"]
    # Only reporting, as --check does, touches nothing.
    (bindir / ".brev-update-7").write_bytes(b"\x7fELF half")
    code, out, err = world.run("update", "--check", env={"BREV_TEST_VERSION": "v1.1.0"})
    assert code == 0, err
    assert sorted(os.listdir(bindir)) == [".brev-update-7", "brev"]


# ---------------------------------------------------------------------------------------------------------------
# The install directory and the path, changed by someone else while an update runs.

PLANTER = 65534

# The planter: it waits for brev's staged file in the install directory and renames something of its own
# over it. "link": once the staged file is written and flushed (brev pauses there), a symbolic link to the
# victim's private file, before brev sets the staged file's mode. "script": once the staged file's mode is
# set, a script of its own that leaves a mark when it runs; it then lets the release's version check end.
PLANTER_PROGRAM = r"""
import json, os, re, stat, sys, time
plan = json.loads(sys.argv[1])
bindir = plan["bindir"]
staged = re.compile(r"^\.brev-update-[0-9]+$")
deadline = time.monotonic() + 30

def find(executable):
    for e in os.scandir(bindir):
        if not staged.match(e.name):
            continue
        try:
            st = os.lstat(e.path)
        except FileNotFoundError:
            continue
        if stat.S_ISREG(st.st_mode) and (not executable or st.st_mode & 0o111):
            return e.path
    return None

def wait(found):
    while time.monotonic() < deadline:
        got = found()
        if got:
            return got
        time.sleep(0.002)
    sys.exit(3)

planted = os.path.join(bindir, "planted")
if plan["op"] == "link":
    wait(lambda: os.path.exists(plan["pause"]))
    target = find(False)
    os.symlink(plan["target"], planted)
    os.rename(planted, target)
    os.unlink(plan["pause"])
else:
    target = wait(lambda: find(True))
    with open(planted, "w") as f:
        f.write(plan["script"])
    os.chmod(planted, 0o755)
    os.rename(planted, target)
    open(plan["go"], "w").close()
"""


def go_stub(version, go):
    """A release stub whose `version` answers only once the file go exists (20 s at most)."""
    return ("#!/bin/sh\ncase \"$1\" in\nversion)\n  i=0\n"
            f"  while [ ! -e '{go}' ] && [ $i -lt 2000 ]; do /bin/sleep 0.01; i=$((i+1)); done\n"
            "  printf '%s\\n' '{\"version\":\"" + version + "\",\"commit\":\"000000000\",\"date\":\"x\"}' ;;\n"
            "skill)\n  printf -- '---\\nname: brevane\\ndescription: stub\\n---\\n' ;;\nesac\n")


class Plant:
    """An install directory at base/bin with a copy of brev, a private file of the victim (brev's user) that
    a link may point at, and a planter run as uid (None: this process's own user)."""

    def __init__(self, world, base, mode, op, uid):
        self.world, self.op, self.uid = world, op, uid
        self.bin = base / "bin"
        self.bin.mkdir()
        os.chmod(self.bin, mode)
        shutil.copy2(BREV_BIN, self.bin / "brev")
        self.before = (self.bin / "brev").read_bytes()
        world.exe = self.bin / "brev"
        self.secret = world.config / "token"
        self.secret.parent.mkdir(mode=0o700, exist_ok=True)
        self.secret.write_text("tok_private\n")
        os.chmod(self.secret, 0o600)
        shared = base / "shared"
        shared.mkdir()
        os.chmod(shared, 0o777)
        self.pause, self.go, self.mark = shared / "synced", shared / "go", shared / "planted-ran"
        if op == "link":
            self.go.touch()
        releases.release(str(world.root), "v1.1.0", go_stub("v1.1.0", self.go), key=world.key)
        script = ("#!/bin/sh\n: > '%s'\nprintf '%%s\\n' '{\"version\":\"v1.1.0\"}'\n" % self.mark)
        plan = {"op": op, "bindir": str(self.bin), "pause": str(self.pause), "target": str(self.secret),
                "script": script, "go": str(self.go)}
        kw = {"user": uid, "group": uid, "extra_groups": []} if uid is not None else {}
        self.planter = subprocess.Popen([sys.executable, "-c", PLANTER_PROGRAM, json.dumps(plan)], **kw)

    def update(self, *args):
        env = {"BREV_TEST_INSTALL_PAUSE": f"synced:{self.pause}"} if self.op == "link" else {}
        try:
            return self.world.run("update", *args, env=env, timeout=60)
        finally:
            # The planter has acted by the time brev ends, or never will.
            try:
                self.planter.wait(timeout=0.2)
            except subprocess.TimeoutExpired:
                self.planter.kill()
                self.planter.wait()

    def untouched(self):
        assert (self.bin / "brev").read_bytes() == self.before
        assert os.stat(self.secret).st_mode & 0o7777 == 0o600
        assert self.secret.read_text() == "tok_private\n"
        assert not self.mark.exists()


@pytest.fixture
def base():
    """A directory every user can reach (pytest's own temporary directories are root's alone)."""
    import tempfile
    path = pathlib.Path(tempfile.mkdtemp(prefix="brev-update-"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="the planter runs as another user, which takes root")
@pytest.mark.parametrize("op", ["link", "script"])
def test_an_install_directory_others_may_write_is_refused_and_the_planter_gets_nothing(world, base, op):
    p = Plant(world, base, 0o777, op, PLANTER)
    code, out, err = p.update()
    assert (code, out) == (2, ""), err
    assert err.startswith(f"error: update: {p.bin} can be written by other users, who could swap the new brev for a"
                          f" program of theirs; run `chmod go-w {p.bin}` (or `chmod +t {p.bin}`) to update there"
                          " \u2014 nothing was replaced\nhint: reinstall brev where you can write: curl -fsSL "), err
    assert err.endswith(" | sh -s -- --bin-dir <dir>\nreason: usage\n"), err
    p.untouched()
    assert sorted(os.listdir(p.bin)) == ["brev"]
    assert not world.endpoint.double.requests_to("GET", "/v1.1.0/SHA256SUMS")
    # The daily run refuses the same way and says so once.
    assert world.run("__update", str(world.config)) == (0, "", "")
    assert (world.config / "update" / "notice").read_text().startswith(
        f"brev: could not auto-update to v1.1.0: {p.bin} can be written by other users")
    p.untouched()


# The staged file is handled through the descriptor brev wrote it through, and checked by name just before
# the swap. Where no other user can rename over it (a sticky directory, or one only brev's user writes), the
# checks still hold against anything else that changes the name: a planter of the same user here.
@pytest.mark.parametrize("mode", [0o1777, 0o755], ids=["sticky", "owner-only"])
@pytest.mark.parametrize("op", ["link", "script"])
def test_a_staged_file_replaced_by_name_is_never_changed_run_or_installed(world, base, mode, op):
    p = Plant(world, base, mode, op, None)
    code, out, err = p.update()
    assert (code, out) == (1, ""), err
    staged = [n for n in os.listdir(p.bin) if n != "brev"]
    assert len(staged) == 1 and staged[0].startswith(".brev-update-"), staged
    # What was planted stays where the planter put it: it is not brev's to remove.
    planted = p.bin / staged[0]
    if op == "link":
        assert os.readlink(planted) == str(p.secret)
    else:
        assert planted.read_text().startswith("#!/bin/sh\n: > ")
    assert err == (f"error: update: the new brev staged as {planted} was replaced by another file before it was"
                   " installed \u2014 nothing was replaced\nhint: do not retry; tell the person you work for\n"
                   "reason: integrity\n")
    p.untouched()
    assert world.state()["result"] == "failed"


@pytest.mark.parametrize("change", ["replaced", "removed", "moved"])
def test_a_path_changed_while_the_release_downloads_is_left_alone(world, tmp_path, change):
    exe = world.exe
    moved = tmp_path / "elsewhere"

    def change_path(rec):
        if not rec.path.endswith(".tar.gz"):
            return
        if change == "replaced":
            # A newer brev installed meanwhile (renamed over the path, as an installer does).
            other = exe.parent / "other"
            other.write_text(releases.stub("v1.2.0"))
            os.chmod(other, 0o755)
            os.rename(other, exe)
        elif change == "removed":
            exe.unlink()
        else:
            os.rename(exe, moved)

    world.endpoint.double.on_arrival(change_path)
    before = exe.read_bytes()
    code, out, err = world.run("update")
    assert (code, out) == (1, "")
    assert err == (f"error: update: {exe} changed after this brev started (replaced or removed); only the brev"
                   " installed there can update it \u2014 nothing was replaced\nreason: unexpected\n")
    assert world.endpoint.double.requests_to("GET", "/v1.1.0/brev_v1.1.0_linux_amd64.tar.gz")
    if change == "replaced":
        assert os.listdir(exe.parent) == ["brev"]
        assert exe.read_text() == releases.stub("v1.2.0")
    else:
        assert os.listdir(exe.parent) == []
    if change == "moved":
        assert moved.read_bytes() == before
    assert world.state()["result"] == "failed"


def endless():
    """A reply that claims a body far past the download cap, sends 128 KiB of it and then keeps the
    connection open: only a client that stops at its own bound for the file answers at all."""
    return Reply(200, [("Content-Type", "application/octet-stream"), ("Content-Length", str(1 << 30))],
                 b"x" * (128 << 10))


@pytest.mark.parametrize("path,cap", [("VERSION", 1024), ("v1.1.0/SHA256SUMS", 65536),
                                      ("v1.1.0/SHA256SUMS.sig", 8192)])
def test_each_small_release_file_is_read_only_as_far_as_a_real_one_reaches(world, path, cap):
    world.endpoint.double.script("GET", "/" + path, endless())
    code, out, err = world.run("update", timeout=30)
    assert (code, out) == (1, "")
    assert err == (f"error: update: fetching {world.endpoint.url}/{path}: larger than {cap} bytes \u2014 nothing was"
                   " replaced\nhint: do not retry; tell the person you work for\nreason: integrity\n")


def test_a_foreground_update_says_what_it_waits_for(world):
    told = threading.Event()

    def hold_version(rec):
        if rec.path == "/dl/VERSION":
            told.wait(20)

    world.endpoint.double.on_arrival(hold_version)
    env = world.environ({"BREV_TEST_FAST_CLOCK": "1"})
    p = subprocess.Popen([str(world.exe), "update"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        first = p.stderr.readline().decode()
    finally:
        told.set()
    out, rest = p.communicate(timeout=60)
    assert first == f"update: waiting for {world.endpoint.url}/VERSION: nothing received for 100ms (giving up after 5m0s)\n"
    assert (p.returncode, out.decode(), rest.decode()) == (0, "updated brev v1.0.0 \u2192 v1.1.0\n", "")
    # Under --json stderr is kept for the one failure line: the same wait (well past when the note comes)
    # passes in silence.
    shutil.copy2(BREV_BIN, world.exe)
    told.clear()
    threading.Timer(1.5, told.set).start()
    code, out, err = world.run("update", "--json", env={"BREV_TEST_FAST_CLOCK": "1"})
    assert (code, err) == (0, "")
    assert json.loads(out)["updated"] is True
