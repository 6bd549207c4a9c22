"""brev get handing fields over as files, end to end against the local vault: ssh-key, pgp-key and config-file
fields land in private files of the deliveries directory with a record each, --out puts the one field where
the caller says (never over an existing file), --stdout prints it instead, and the detached reaper removes a
file when its time is up without any other command running. Keys are checked by ssh-keygen and gpg."""
import datetime
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from agentmachine import Machine
from conftest import BREV_BIN, run


@pytest.fixture(scope="module")
def ssh_key(tmp_path_factory):
    path = tmp_path_factory.mktemp("ssh") / "id"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "deploy", "-f", str(path)], check=True)
    return path.read_bytes()


@pytest.fixture(scope="module")
def pgp_key():
    """An unprotected key made and exported by gpg itself, with its fingerprint as gpg prints it."""
    home = tempfile.mkdtemp(prefix="brevgpg")   # short: the agent's socket path has a length limit
    gpg = ["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", ""]
    try:
        subprocess.run(gpg + ["--quick-gen-key", "Deploy <deploy@example.com>", "ed25519", "sign", "never"],
                       check=True, capture_output=True, timeout=60)
        armored = subprocess.run(gpg + ["--armor", "--export-secret-keys"], check=True, capture_output=True,
                                 timeout=60).stdout
        colons = subprocess.run(gpg + ["--with-colons", "--list-secret-keys"], check=True, capture_output=True,
                                timeout=60).stdout.decode()
        fpr = next(line.split(":")[9] for line in colons.splitlines() if line.startswith("fpr:"))
        return armored, fpr
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True, timeout=30)
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def setup(tmp_path, local_vault, ssh_key):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("Deploy", logins={"ci": ["ssh-key"]})
    lv.asks.add_credential("Kube", logins={"ops": ["config-file"]})
    lv.asks.add_credential("GitHub", logins={"me": ["password+totp"]})
    lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
    lv.values.set("Deploy", "ci", "ssh-key", ssh_key, readers=[agent])
    lv.values.set("Kube", "ops", "config-file", b"apiVersion: v1\nkind: Config\n", readers=[agent])
    lv.values.set("GitHub", "me", "password", b"hunter2", readers=[agent])
    lv.values.set("GitHub", "me", "totp", code="123456", expires_in=20)
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_abc", readers=[agent])
    for name in ("Deploy", "Kube", "GitHub", "Stripe"):
        lv.asks.allow(agent, name)
    return lv, m, agent


def get(brev, m, *args, **env):
    return run(brev, m, "get", *args, **env)


def deliveries(m):
    d = m.dir / "deliveries"
    return sorted(os.listdir(d)) if d.exists() else []


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def record(m, name):
    return json.loads((m.dir / "deliveries" / (name + ".meta.json")).read_text())


def test_an_ssh_key_goes_to_a_private_file_whose_path_is_printed(brev, setup, ssh_key):
    lv, m, _ = setup
    r = get(brev, m, "Deploy", "--ttl", "0")
    assert r.code == 0, r
    path = r.out.strip()
    assert path == str(m.dir / "deliveries" / "Deploy-ci-ssh-key")
    assert mode(path) == 0o600
    with open(path, "rb") as f:
        assert f.read() == ssh_key
    public = subprocess.run(["ssh-keygen", "-y", "-f", path], capture_output=True, timeout=30)
    assert public.returncode == 0 and public.stdout.startswith(b"ssh-ed25519 ")
    assert r.err == "note: ssh-key delivered to file; no auto-delete (--ttl 0) — remove with brev clean\n"
    assert record(m, "Deploy-ci-ssh-key")["path"] == path
    assert record(m, "Deploy-ci-ssh-key")["expires_at"] is None
    assert "reaper-v2.lock" not in deliveries(m), "nothing expires, so no reaper"

    r = brev("clean", env=m.env())
    assert (r.code, r.out) == (0, path + "\n"), r
    assert deliveries(m) == []


def test_a_config_file_is_read_only_and_shown_as_file(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Kube", "--json", "--ttl", "0")
    assert r.code == 0, r
    fields = json.loads(r.out)["fields"]
    assert list(fields) == ["file"]
    path = fields["file"]["path"]
    assert fields["file"] == {"path": path, "expires_at": None}
    assert os.path.basename(path) == "Kube-ops-config-file"
    assert mode(path) == 0o400
    assert open(path).read() == "apiVersion: v1\nkind: Config\n"


def test_an_expiry_is_noted_and_recorded_rounded_up_to_the_second(brev, setup):
    lv, m, _ = setup
    before = datetime.datetime.now(datetime.timezone.utc)
    r = get(brev, m, "Deploy", "--ttl", "90s")
    assert r.code == 0, r
    expires_at = record(m, "Deploy-ci-ssh-key")["expires_at"]
    expires = datetime.datetime.strptime(expires_at, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    assert expires >= before + datetime.timedelta(seconds=90)
    assert r.err == (f"note: ssh-key delivered to file; expires_at {expires_at} — deleted then "
                     "(brev clean removes it sooner)\n")
    r = get(brev, m, "Deploy", "--ttl", "90s", "--json", "--again")
    assert r.code == 0, r
    assert r.err == "", "no notes beside JSON"
    assert json.loads(r.out)["fields"]["ssh-key"]["expires_at"].endswith("Z")
    assert brev("clean", env=m.env()).code == 0   # the reaper finds nothing left and ends


def test_a_pgp_key_file_carries_gpgs_fingerprint(brev, setup, pgp_key):
    lv, m, agent = setup
    armored, fpr = pgp_key
    lv.asks.add_credential("Signing", logins={"rel": ["pgp-key"]})
    lv.values.set("Signing", "rel", "pgp-key", armored, readers=[agent])
    lv.asks.allow(agent, "Signing")
    r = get(brev, m, "Signing", "--json", "--ttl", "0")
    assert r.code == 0, r
    entry = json.loads(r.out)["fields"]["pgp-key"]
    assert entry["fingerprint"] == fpr
    assert sorted(entry) == ["expires_at", "fingerprint", "path"]
    r = get(brev, m, "Signing", "--ttl", "0", "--again")
    assert r.code == 0, r
    notes = r.err.splitlines()
    assert notes[0] == f"note: pgp-key primary fingerprint {fpr}"
    assert notes[1].startswith("note: pgp-key delivered to file;")


def run_in(cwd, m, *args):
    env = dict(m.env(BREV_TEST_FAST_CLOCK="1"), PATH=os.environ.get("PATH", "/usr/bin:/bin"),
               HOME=str(cwd), BREVANE_NO_AUTO_UPDATE="1",
               DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/brev-test-bus")
    return subprocess.run([BREV_BIN, *args], cwd=cwd, capture_output=True, env=env, timeout=60)


def test_out_takes_a_relative_path_as_absolute_and_tracks_the_file(setup, tmp_path, ssh_key):
    lv, m, _ = setup
    work = tmp_path / "work"
    work.mkdir()
    p = run_in(work, m, "get", "Deploy", "--out", "keys/../id_deploy", "--ttl", "0")
    assert p.returncode == 0, p
    path = p.stdout.decode().strip()
    assert os.path.isabs(path)
    assert os.path.samefile(path, work / "id_deploy")
    assert mode(path) == 0o600 and (work / "id_deploy").read_bytes() == ssh_key
    records = [n for n in deliveries(m) if n.endswith(".meta.json")]
    assert len(records) == 1
    assert os.path.samefile(record(m, records[0][:-len(".meta.json")])["path"], path)


def test_out_never_replaces_an_existing_file(brev, setup, tmp_path):
    lv, m, _ = setup
    mine = tmp_path / "mine"
    mine.write_text("the caller's own")
    r = get(brev, m, "Deploy", "--out", str(mine), "--json")
    assert r.code == 1, r
    assert r.out == ""
    err = json.loads(r.err.strip().splitlines()[-1])
    assert err["reason"] == "unexpected" and err["error"] == "delivery_failed"
    assert err["message"].startswith("get: writing the ssh-key file: ")
    assert mine.read_text() == "the caller's own"
    assert [n for n in deliveries(m) if n.endswith(".meta.json")] == []


@pytest.mark.parametrize("args, message", [
    (["GitHub", "--out", "both"],
     "get: --out writes exactly one field, but this login holds password+totp; name one with --field, or use "
     "--stdout"),
    (["Kube", "--stdout"], "get: --stdout is refused for a file field"),
])
def test_channels_the_opened_fields_refuse_write_nothing(brev, setup, tmp_path, args, message):
    lv, m, _ = setup
    r = get(brev, m, *args)
    assert r.code == 2, r
    assert message in r.err and "reason: usage" in r.err
    assert r.out == ""
    assert not (tmp_path / "both").exists()
    assert [n for n in deliveries(m) if n.endswith(".meta.json")] == []


def test_stdout_prints_a_key_and_tracks_nothing(brev, setup, ssh_key):
    lv, m, _ = setup
    r = get(brev, m, "Deploy", "--stdout")
    assert r.code == 0, r
    assert r.out.encode() == ssh_key + b"\n"   # the value, then the line's end
    assert deliveries(m) == []


def test_a_ttl_where_everything_prints_warns_that_nothing_expires(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Stripe", "--ttl", "1h")
    assert (r.code, r.out) == (0, "sk_live_abc\n"), r
    assert ("warning: --ttl applies to files only, and every field here prints to stdout, so nothing expires; "
            "add --out to deliver to a file\n") in r.err


def reapers_of(directory):
    """Pids of the reapers running for a deliveries directory, from /proc."""
    want = f"__reap\0{directory}\0".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if want in f.read():
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def wait_until(check, backstop=60):
    """Polls a condition; the backstop only bounds a broken run, it is not what the test measures."""
    end = time.monotonic() + backstop
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.1)
    return True


def test_a_file_goes_when_its_time_is_up_with_no_command_run(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Deploy", "--ttl", "2s")
    assert r.code == 0, r
    path = r.out.strip()
    assert path.endswith("Deploy-ci-ssh-key")
    assert wait_until(lambda: not os.path.exists(path)), "the reaper removed the file"
    assert wait_until(lambda: deliveries(m) == []), "and its record and lease"
    assert wait_until(lambda: reapers_of(str(m.dir / "deliveries")) == []), "then ended"


def test_the_reaper_runs_detached_with_nothing_inherited_and_only_once(brev, setup):
    lv, m, _ = setup
    directory = str(m.dir / "deliveries")
    assert get(brev, m, "Deploy", "--ttl", "10m").code == 0
    pids = reapers_of(directory)
    assert len(pids) == 1, pids
    pid = pids[0]
    try:
        assert open(f"/proc/{pid}/environ", "rb").read() == b""
        assert os.getsid(pid) != os.getsid(0), "a session of its own"
        fds = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
        assert fds == [0, 1, 2], fds
        assert all(os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null" for fd in fds)
        status = open(f"/proc/{pid}/status").read()
        assert re.search(r"^SigBlk:\s*0+$", status, re.M), "no signal blocked"

        assert get(brev, m, "Kube", "--ttl", "10m").code == 0
        assert reapers_of(directory) == [pid], "a live lease starts no second reaper"
    finally:
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: reapers_of(directory) == [])
