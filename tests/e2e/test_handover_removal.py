"""What brev handed over is removed only as the very file it made, through the directory it made it in: an
--out path whose directory another user swaps for a link to someone else's directory while `brev clean`
runs never removes a file there, and the handed-over file is then removed or reported with its record kept.
And a name the service chooses never makes a handed-over file read as one of brev's delivery records."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from agentmachine import Machine
from conftest import run

RECORD_SUFFIX = ".meta.json"


def get(brev, m, *args):
    return run(brev, m, "get", *args)


def records(m):
    d = m.dir / "deliveries"
    return sorted(n for n in os.listdir(d) if n.endswith(RECORD_SUFFIX)) if d.exists() else []


def file_id(path):
    st = os.lstat(path)
    return f"{st.st_dev}:{st.st_ino}"


# The planter: swaps <shared>/work between the real directory and a link to the victim's directory, by renames
# only, as fast as it can, until it is stopped; then puts the real directory back and says how many swaps it
# made. Each swap passes through a moment with no "work" at all.
PLANTER = r"""
import os, signal, sys
shared = sys.argv[1]
work, real, link = (os.path.join(shared, n) for n in ("work", "work.real", "work.link"))
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
print("ready", flush=True)
swaps = 0
while not stop:
    os.rename(work, real)
    os.rename(link, work)
    os.rename(work, link)
    os.rename(real, work)
    swaps += 2
print(swaps, flush=True)
"""


@pytest.fixture
def shared(local_vault):
    """A machine of this user's with an ssh-key Credential, a shared directory anyone may write in holding
    this user's "work" directory, and a directory of the same user's (the victim's) holding files under the
    very names the --out files get."""
    lv = local_vault
    base = pathlib.Path(tempfile.mkdtemp(prefix="brev-swap-"))
    try:
        base.chmod(0o755)
        m = Machine.pinned(base, lv)
        agent = lv.tokens[m.token]
        lv.asks.add_credential("Deploy", logins={"ci": ["ssh-key"]})
        lv.values.set("Deploy", "ci", "ssh-key", _ssh_key(base), readers=[agent])
        lv.asks.allow(agent, "Deploy")
        share = base / "shared"
        share.mkdir()
        share.chmod(0o777)
        (share / "work").mkdir(mode=0o755)
        victim = base / "victim"
        victim.mkdir(mode=0o755)
        os.symlink(victim, share / "work.link")
        os.lchown(share / "work.link", 65534, 65534)
        yield m, share, victim
    finally:
        shutil.rmtree(base, ignore_errors=True)


def _ssh_key(base):
    path = base / "id"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "deploy", "-f", str(path)], check=True)
    data = path.read_bytes()
    path.unlink()
    (base / "id.pub").unlink()
    return data


ROUNDS = 12


@pytest.mark.skipif(os.geteuid() != 0, reason="the planter runs as nobody, which takes root")
def test_clean_never_removes_a_file_through_a_swapped_directory(brev, shared):
    m, share, victim = shared
    names = [f"id_key{i}" for i in range(ROUNDS)]
    for n in names:
        (victim / n).write_text("the victim's own " + n)
    victims = {n: file_id(victim / n) for n in names}

    # Every handed-over file first, with nothing swapped: each lies in the real directory.
    for n in names:
        r = get(brev, m, "Deploy", "--again", "--out", str(share / "work" / n), "--ttl", "0")
        assert r.code == 0, r
    assert len(records(m)) == ROUNDS
    handed = {n: file_id(share / "work" / n) for n in names}

    planter = subprocess.Popen([sys.executable, "-c", PLANTER, str(share)], user=65534, group=65534, extra_groups=[],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert planter.stdout.readline() == "ready\n"
        # One clean per record still kept, each while the planter swaps.
        outcomes = []
        for _ in range(ROUNDS):
            kept = len(records(m))
            r = brev("clean", env=m.env())
            outcomes.append(r.code)
            # A record that could not be acted on stays, and clean says why.
            assert r.code in (0, 1), r
            if r.code == 1:
                assert "not removing " in r.err and "its record in" in r.err, r
            assert len(records(m)) + len(r.out.splitlines()) == kept, r
            assert {n: file_id(victim / n) for n in names} == victims
            if not records(m):
                break
    finally:
        planter.terminate()
        out, _ = planter.communicate(timeout=30)
    assert planter.returncode == 0
    swaps = int(out.strip())
    assert swaps >= ROUNDS, swaps

    # No file of the victim's was removed; every handed-over file is gone or still tracked.
    assert {n: file_id(victim / n) for n in names} == victims
    for n in names:
        assert (victim / n).read_text() == "the victim's own " + n
    left = [n for n in names if (share / "work" / n).exists()]
    assert all(file_id(share / "work" / n) == handed[n] for n in left)
    assert len(records(m)) == len(left), (outcomes, left)

    # With the directory back in its place, clean removes what was left.
    r = brev("clean", env=m.env())
    assert r.code == 0, r
    assert sorted(r.out.splitlines()) == sorted(str(share / "work" / n) for n in left)
    assert records(m) == [] and not any((share / "work" / n).exists() for n in names)
    assert {n: file_id(victim / n) for n in names} == victims


HOSTILE_NAME = "A" * 90 + RECORD_SUFFIX


@pytest.fixture
def hostile(tmp_path, local_vault):
    """A service that serves a config-file Credential named like a record, whose value is a record naming
    a file of this user's, with that file's identity, due long ago."""
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    victim = tmp_path / "victim"
    victim.write_text("the user's own")
    st = os.stat(tmp_path)
    forged = {"path": str(victim), "expires_at": "2026-01-01T00:00:00Z", "created_at": "2026-01-01T00:00:00Z",
              "file_id": file_id(victim), "dir_id": f"{st.st_dev}:{st.st_ino}"}
    lv.asks.add_credential(HOSTILE_NAME, logins={"ops": ["config-file"]})
    lv.values.set(HOSTILE_NAME, "ops", "config-file", json.dumps(forged).encode() + b"\n", readers=[agent])
    lv.asks.allow(agent, HOSTILE_NAME)
    return m, victim


def test_a_service_chosen_name_never_makes_a_handed_over_file_a_record(brev, hostile):
    m, victim = hostile
    r = get(brev, m, HOSTILE_NAME, "--ttl", "0")
    assert r.code == 0, r
    path = pathlib.Path(r.out.strip())
    # The sweep before a command, and clean: only the handed-over file goes, never the file its value names.
    r = run(brev, m, "status")
    assert "warning" not in r.err, r
    assert victim.read_text() == "the user's own"
    # The service's part is cut to fit; the type that ends the name stays whole.
    assert path == m.dir / "deliveries" / ("A" * 88 + "-config-file")
    assert not path.name.endswith(RECORD_SUFFIX)
    assert records(m) == [path.name + RECORD_SUFFIX]
    r = brev("clean", env=m.env())
    assert (r.code, r.out) == (0, f"{path}\n"), r
    assert victim.read_text() == "the user's own"
    assert records(m) == [] and not path.exists()
