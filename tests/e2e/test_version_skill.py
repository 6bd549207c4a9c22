"""`version` and `skill`: local queries that need no home, no config dir and no network."""
import json
import re
import subprocess
import sys
import os

import pytest

from conftest import BREV_BIN

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "service"))


def bare_env():
    # No HOME, no config dir, no server: the commands must not need any of them.
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ASAN_OPTIONS": "detect_leaks=1"}


def run_bare(*args):
    return subprocess.run([BREV_BIN, *args], capture_output=True, env=bare_env(), timeout=30)


def test_version_prints_the_three_stamps_aligned():
    r = run_bare("version")
    assert (r.returncode, r.stderr) == (0, b""), r
    lines = r.stdout.decode().split("\n")
    assert len(lines) == 4 and lines[3] == ""
    assert re.fullmatch(r"version: (dev|v\d{1,9}\.\d{1,9}\.\d{1,9})", lines[0]), lines
    assert re.fullmatch(r"commit:  ([0-9a-f]{9}|unknown)", lines[1]), lines
    assert re.fullmatch(r"built:   \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", lines[2]), lines


def test_version_json_is_one_line_with_the_same_stamps():
    human = run_bare("version").stdout.decode().split("\n")
    r = run_bare("version", "--json")
    assert (r.returncode, r.stderr) == (0, b""), r
    out = r.stdout.decode()
    assert out.endswith("}\n") and out.count("\n") == 1
    doc = json.loads(out)
    assert list(doc) == ["version", "commit", "date"]
    assert [doc["version"], doc["commit"], doc["date"]] == [line.split(":", 1)[1].strip() for line in human[:3]]


def test_version_ignores_a_running_version_given_to_the_update_logic():
    env = bare_env() | {"BREV_TEST_VERSION": "v9.9.9"}
    r = subprocess.run([BREV_BIN, "version", "--json"], capture_output=True, env=env, timeout=30)
    assert json.loads(r.stdout)["version"] != "v9.9.9"


def test_skill_prints_the_skill_text_and_json_holds_the_same():
    text = run_bare("skill")
    assert (text.returncode, text.stderr) == (0, b""), text
    body = text.stdout.decode()
    assert body.startswith("---\nname: brevane\ndescription: ")
    assert body.endswith("\n") and not body.endswith("\n\n")
    for section in ("# brevane: credentials for agents", "## The six commands", "## The loop", "## Rules",
                    "## Exit codes"):
        assert "\n" + section + "\n" in body
    for word in ("integrity", "outcome_unknown", "already_delivered", "own_rotation", "not_connected",
                 "needs_human"):
        assert "`" + word + "`" in body
    j = run_bare("skill", "--json")
    assert j.returncode == 0
    assert json.loads(j.stdout) == {"skill": body}


@pytest.mark.parametrize("args,message", [
    (["version", "now"], 'error: version: unexpected argument "now"\n'),
    (["skill", "x"], "error: skill: takes no arguments\n"),
])
def test_an_argument_is_a_usage_failure(args, message):
    r = run_bare(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode().startswith(message)
    assert r.stderr.decode().endswith("reason: usage\n")


@pytest.mark.parametrize("cmd,head", [("version", "usage: brev version [--json]\n"),
                                      ("skill", "usage: brev skill\n")])
def test_help_prints_the_usage_on_stdout(cmd, head):
    r = run_bare(cmd, "--help")
    assert (r.returncode, r.stderr) == (0, b"")
    text = r.stdout.decode()
    assert text.startswith(head) and text.endswith("Exit codes: 0 ok, 2 usage.\n")
