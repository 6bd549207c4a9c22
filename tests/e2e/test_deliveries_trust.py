"""The deliveries directory and its records are trusted only as far as this user made them: a directory that
someone else could change (a link in its place, another user's, open to others' writes) takes no file and
is not swept, and a record planted in it deletes nothing outside it and runs no program of its choosing,
whether `brev status` sweeps, `brev clean` cleans or the reaper reaps."""
import datetime
import json
import os
import subprocess

import pytest

from agentmachine import Machine
from conftest import BREV_BIN

PAST = "2026-01-01T00:00:00Z"
TOKEN = "0123456789abcdef0123456789abcdef"


def is_root():
    return os.geteuid() == 0


class Config:
    """A config dir of this user's with a deliveries directory, and things of the user's beside it."""

    def __init__(self, root):
        self.root = root
        self.config = root / "config"
        self.config.mkdir(mode=0o700)
        self.dir = self.config / "deliveries"
        self.dir.mkdir(mode=0o700)
        self.victim = root / "victim"
        self.victim.write_text("the user's own")
        # A program that anyone may rewrite, named as a record would name gpgconf: it must never run.
        self.evil = root / "evil" / "gpgconf"
        self.evil.parent.mkdir()
        self.evil.write_text(f"#!/bin/sh\ntouch {root / 'ran'}\n")
        os.chmod(self.evil, 0o777)

    def record(self, name, rec):
        rec = dict(rec, expires_at=PAST, created_at="2026-01-01T00:00:00Z")
        (self.dir / name).write_text(json.dumps(rec, separators=(",", ":")) + "\n")
        return self.dir / name

    def home(self, parent, name="brev-gpg-0123"):
        home = parent / name
        home.mkdir(mode=0o700)
        (home / ".brev-gpg-delivery").write_text(TOKEN)
        (home / "pubring.kbx").write_text("keys")
        return home

    def env(self):
        # No gpgconf on this PATH: only a record's own could stop an agent.
        return {"BREVANE_CONFIG_DIR": str(self.config), "PATH": str(self.root / "evil" / "none"),
                "BREVANE_SERVER": "http://127.0.0.1:9"}


@pytest.fixture
def cfg(tmp_path):
    return Config(tmp_path)


def sweep_by_status(brev, c):
    r = brev("status", env=c.env())
    return r, "warning: removing expired handed-over files: "


def sweep_by_clean(brev, c):
    r = brev("clean", env=c.env())
    assert r.code == 1, r
    return r, "error: clean: "


def sweep_by_reaper(brev, c):
    (c.dir / "reaper-v2.lock").write_text("fedcba9876543210\n")
    # As the program starts it: an empty environment and no PATH.
    proc = subprocess.run([BREV_BIN, "__reap", str(c.dir), "fedcba9876543210"], env={}, capture_output=True,
                          timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    return None, None


SWEEPS = [sweep_by_status, sweep_by_clean, sweep_by_reaper]


def forge_outside_file(c):
    """A record that does not say which file its writer made, naming a file of the user's elsewhere."""
    c.record("out-victim.meta.json", {"path": str(c.victim)})
    return (f"refusing to remove {c.victim}: it lies outside the deliveries directory and its record does not say "
            "which file brev made — brev's file was written ")


def forge_home_elsewhere(c):
    """A GnuPG home with its marker, but outside the deliveries directory."""
    elsewhere = c.root / "elsewhere"
    elsewhere.mkdir()
    home = c.home(elsewhere)
    c.record(f"gpg-{TOKEN}.meta.json", {"kind": "gpg-home", "token": TOKEN, "gpgconf": "/usr/bin/gpgconf",
                                         "path": str(home)})
    return "refusing to remove a keyring without its owned directory"


def forge_hostile_gpgconf(c):
    """A home of the deliveries directory whose record names a program that others may rewrite."""
    home = c.home(c.dir)
    c.record(f"gpg-{TOKEN}.meta.json", {"kind": "gpg-home", "token": TOKEN, "gpgconf": str(c.evil),
                                         "path": str(home)})
    return (f"keyring's gpgconf {c.evil} is not a program of root's or yours that only its owner may change, and "
            "none is on PATH; its Delivery stays tracked")


def forge_foreign_record(c):
    """Another user's record, naming a file of the deliveries directory."""
    (c.dir / "kept").write_text("value")
    rec = c.record("kept.meta.json", {"path": str(c.dir / "kept")})
    os.chown(rec, 65534, -1)
    return f"open {rec}: owned by another user (uid 65534) — set it aside where it stands: run `mv {rec} {rec}.refused`"


def forge_foreign_home(c):
    """A home in its place, with a marker holding the token, but another user's."""
    home = c.home(c.dir)
    os.chown(home, 65534, -1)
    c.record(f"gpg-{TOKEN}.meta.json", {"kind": "gpg-home", "token": TOKEN, "gpgconf": str(c.evil),
                                         "path": str(home)})
    return "refusing to remove a keyring without its owned directory"


FORGERIES = [
    pytest.param(forge_outside_file, id="outside-file"),
    pytest.param(forge_home_elsewhere, id="home-elsewhere"),
    pytest.param(forge_hostile_gpgconf, id="hostile-gpgconf"),
    pytest.param(forge_foreign_record, id="foreign-record",
                 marks=pytest.mark.skipif(not is_root(), reason="only root can give a file away")),
    pytest.param(forge_foreign_home, id="foreign-home",
                 marks=pytest.mark.skipif(not is_root(), reason="only root can give a file away")),
]


def everything_under(path):
    """Every path below path (a link not followed), with a file's content."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for n in filenames + dirnames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                out[p] = "-> " + os.readlink(p)
            elif os.path.isfile(p):
                out[p] = open(p, "rb").read()
            else:
                out[p] = None
    return out


def assert_untouched(c, before, dirs):
    """Nothing that was there is gone or changed, and nothing new is in dirs but the reaper's lease."""
    after = everything_under(c.root)
    assert {p: after.get(p, "gone") for p in before} == before
    new = [p for p in after if p not in before and os.path.dirname(p) in map(str, dirs)
           and os.path.basename(p) != "reaper-v2.lock"]
    assert new == []
    assert not (c.root / "ran").exists(), "the record's program was not run"


@pytest.mark.parametrize("sweep", SWEEPS)
@pytest.mark.parametrize("forge", FORGERIES)
def test_a_forged_record_deletes_nothing_and_runs_nothing(brev, cfg, forge, sweep):
    message = forge(cfg)
    before = everything_under(cfg.root)
    r, prefix = sweep(brev, cfg)
    assert_untouched(cfg, before, [cfg.dir])
    if r is not None:
        assert prefix + message in r.err, r


def refuse_link(c):
    theirs = c.root / "theirs"
    c.dir.rename(theirs)
    os.chmod(theirs, 0o777)
    os.symlink(theirs, c.dir)
    return (f"directory {c.dir} is a symbolic link, which could lead brev's files elsewhere — remove the link "
            "(brev makes the directory again)")


def refuse_loose(c):
    os.chmod(c.dir, 0o777)
    return (f"directory {c.dir} can be written by other users, who could replace the files brev acts on — "
            f"run `chmod 700 {c.dir}`")


def refuse_foreign(c):
    os.chown(c.dir, 65534, -1)
    return (f"directory {c.dir} belongs to another user (uid 65534) — set it aside where it stands: run "
            f"`mv {c.dir} {c.dir}.refused` (brev makes it again)")


REFUSED_DIRS = [
    pytest.param(refuse_link, id="link"),
    pytest.param(refuse_loose, id="loose"),
    pytest.param(refuse_foreign, id="foreign",
                 marks=pytest.mark.skipif(not is_root(), reason="only root can give a directory away")),
]


@pytest.mark.parametrize("sweep", SWEEPS)
@pytest.mark.parametrize("spoil", REFUSED_DIRS)
def test_a_deliveries_directory_others_could_change_is_not_swept(brev, cfg, spoil, sweep):
    # A due record of the directory's own file: even that is not acted on through such a directory.
    (cfg.dir / "due").write_text("value")
    cfg.record("due.meta.json", {"path": str(cfg.dir / "due")})
    message = spoil(cfg)
    before = everything_under(cfg.root)
    r, prefix = sweep(brev, cfg)
    assert_untouched(cfg, before, [cfg.dir, cfg.root / "theirs"])
    if r is not None:
        assert prefix + message in r.err, r


@pytest.fixture
def machine(tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("Kube", logins={"ops": ["config-file"]})
    lv.values.set("Kube", "ops", "config-file", b"apiVersion: v1\nkind: Config\n", readers=[agent])
    lv.asks.allow(agent, "Kube")
    return m


def test_get_writes_no_key_through_a_linked_deliveries_directory(brev, machine, tmp_path):
    m = machine
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    os.chmod(theirs, 0o777)
    os.symlink(theirs, m.dir / "deliveries")
    r = brev("get", "Kube", env=m.env(BREV_TEST_FAST_CLOCK="1"))
    assert r.code == 1, r
    assert r.out == ""
    assert (f"get: writing the file: directory {m.dir / 'deliveries'} is a symbolic link, which could lead "
            "brev's files elsewhere — remove the link (brev makes the directory again)") in r.err, r
    assert os.listdir(theirs) == []

    # With the link gone, brev makes its own private directory again.
    os.unlink(m.dir / "deliveries")
    r = brev("get", "Kube", "--again", env=m.env(BREV_TEST_FAST_CLOCK="1"))
    assert r.code == 0, r
    assert r.out.strip() == str(m.dir / "deliveries" / "Kube-ops-config-file")
    assert os.stat(m.dir / "deliveries").st_mode & 0o7777 == 0o700
    assert os.listdir(theirs) == []
    assert brev("clean", env=m.env()).code == 0
