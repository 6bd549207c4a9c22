"""brev clean, the sweep before each command, and the __reap process, against deliveries directories whose
records are written here from the documented format (not by brev)."""
import datetime
import json
import os
import subprocess

import pytest

from conftest import BREV_BIN


def rfc3339(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now():
    return datetime.datetime.now(datetime.timezone.utc)


class Deliveries:
    """A config dir with a deliveries directory in it."""

    def __init__(self, root):
        self.config = root / "config"
        self.dir = self.config / "deliveries"
        self.dir.mkdir(parents=True, mode=0o700)
        self.env = {"BREVANE_CONFIG_DIR": str(self.config)}

    def file(self, name, expires, content="value", record_name=None):
        path = self.dir / name
        path.write_text(content)
        self.record(record_name or name + ".meta.json", str(path), expires)
        return str(path)

    def record(self, record_name, path, expires, file_id=None):
        rec = {"path": path, "expires_at": None if expires is None else rfc3339(expires),
               "created_at": "2026-03-01T09:00:00.5Z"}
        if file_id:
            rec["file_id"] = file_id
        (self.dir / record_name).write_text(json.dumps(rec, separators=(",", ":")) + "\n")

    def names(self):
        return sorted(os.listdir(self.dir))


@pytest.fixture
def deliveries(tmp_path):
    return Deliveries(tmp_path)


def test_clean_without_deliveries_directory(brev, tmp_path):
    env = {"BREVANE_CONFIG_DIR": str(tmp_path / "none")}
    r = brev("clean", env=env)
    assert (r.code, r.out, r.err) == (0, "", "removed 0 deliveries\n")
    r = brev("clean", "--json", env=env)
    assert (r.code, r.out, r.err) == (0, '{"removed":[]}\n', "")


def test_clean_removes_every_tracked_delivery_and_nothing_else(brev, deliveries, tmp_path):
    past = deliveries.file("a-default-ssh-key", now() - datetime.timedelta(minutes=1))
    future = deliveries.file("b-default-config-file", now() + datetime.timedelta(hours=1))
    kept = deliveries.file("c-default-pgp-key", None)
    out_file = tmp_path / "key.pem"
    out_file.write_text("k")
    # A file elsewhere is removed only as the very file the writer made.
    st = os.stat(out_file)
    deliveries.record("out-key.pem.meta.json", str(out_file), None, file_id=f"{st.st_dev}:{st.st_ino}")
    (deliveries.dir / "untracked").write_text("mine")

    r = brev("clean", env=deliveries.env)
    assert r.code == 0, r
    assert r.out.splitlines() == sorted([past, future, kept, str(out_file)])
    assert r.err == "removed 4 deliveries\n"
    assert deliveries.names() == ["untracked"]
    assert not out_file.exists()

    one = deliveries.file("d", None)
    r = brev("clean", "--json", env=deliveries.env)
    assert (r.code, json.loads(r.out), r.err) == (0, {"removed": [one]}, "")


def test_clean_reports_what_it_removed_before_its_failure(brev, deliveries, tmp_path):
    gone = deliveries.file("gone", None)
    busy = deliveries.dir / "busy"
    busy.mkdir()
    (busy / "x").write_text("x")
    deliveries.record("busy.meta.json", str(busy), None)
    r = brev("clean", env=deliveries.env)
    assert r.code == 1, r
    assert r.out == gone + "\n"
    assert r.err == (f"removed 1 delivery\nerror: clean: remove {busy}: is a directory\nreason: unexpected\n")
    assert deliveries.names() == ["busy", "busy.meta.json"]

    r = brev("clean", "--json", env=deliveries.env)
    assert r.code == 1
    assert json.loads(r.out) == {"removed": []}
    assert json.loads(r.err)["reason"] == "unexpected"


def test_clean_takes_no_arguments(brev, deliveries):
    r = brev("clean", "now", env=deliveries.env)
    assert r.code == 2
    assert r.out == ""
    assert "clean: no arguments expected" in r.err
    assert r.err.endswith("reason: usage\n")


def test_commands_sweep_expired_deliveries_first(brev, deliveries, tmp_path):
    due = deliveries.file("due", now() - datetime.timedelta(seconds=1))
    later = deliveries.file("later", now() + datetime.timedelta(hours=1))
    r = brev("help", env=deliveries.env)
    assert r.code == 0 and r.err == "", r
    assert not os.path.exists(due)
    assert os.path.exists(later)

    # An unreadable record of an --out file cannot be acted on: every command warns, and still runs.
    (deliveries.dir / "out-key.pem.meta.json").write_text("{")
    r = brev("help", env=deliveries.env)
    assert r.code == 0
    assert r.err == ("warning: removing expired handed-over files: the record "
                     f"{deliveries.dir}/out-key.pem.meta.json of a handed-over file is unreadable and names a file "
                     "outside its directory: delete that file and this record by hand\n")
    # clean and __reap run no sweep of their own before the command.
    r = brev("__reap", env=deliveries.env)
    assert (r.code, r.out, r.err) == (2, "", "")


@pytest.mark.parametrize("args", [[], ["only-dir"], ["a", "b", "c"]])
def test_reap_with_wrong_arguments_exits_2_silently(brev, args):
    r = brev("__reap", *args)
    assert (r.code, r.out, r.err) == (2, "", "")


def lease(d, token):
    (d.dir / "reaper-v2.lock").write_text(token + "\n")


def test_reaper_removes_deliveries_as_they_fall_due_then_leaves(brev, deliveries):
    # On the test build's fast clock the reaper's pauses pass at once and move its clock on.
    soon = deliveries.file("soon", now() + datetime.timedelta(minutes=3))
    later = deliveries.file("later", now() + datetime.timedelta(minutes=20))
    kept = deliveries.file("kept", None)
    lease(deliveries, "0123456789abcdef")
    r = brev("__reap", str(deliveries.dir), "0123456789abcdef", env={"BREV_TEST_FAST_CLOCK": "1"}, timeout=120)
    assert (r.code, r.out, r.err) == (0, "", "")
    assert not os.path.exists(soon) and not os.path.exists(later)
    assert os.path.exists(kept)
    assert deliveries.names() == ["kept", "kept.meta.json"], "the lease is released"


def test_reaper_that_lost_its_lease_stops(brev, deliveries):
    later = deliveries.file("later", now() + datetime.timedelta(minutes=20))
    lease(deliveries, "ffffffffffffffff")
    r = brev("__reap", str(deliveries.dir), "0123456789abcdef", env={"BREV_TEST_FAST_CLOCK": "1"})
    assert (r.code, r.out, r.err) == (0, "", "")
    assert os.path.exists(later)
    assert (deliveries.dir / "reaper-v2.lock").read_text() == "ffffffffffffffff\n", "left to its new holder"


def test_reaper_on_the_real_clock(deliveries):
    soon = deliveries.file("soon", now() + datetime.timedelta(seconds=2))
    lease(deliveries, "0123456789abcdef")
    # An empty environment, as the program starts it.
    proc = subprocess.run([BREV_BIN, "__reap", str(deliveries.dir), "0123456789abcdef"], env={},
                          capture_output=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    assert not os.path.exists(soon)
    assert deliveries.names() == []
