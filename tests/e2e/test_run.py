"""brev run end to end against the local vault: the child gets the fields in its environment (values, private
files, a temporary GnuPG home), its output comes back masked, its exit code and signals pass through, its files
are gone after it, and everything run refuses it refuses before the child starts."""
import contextlib
import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import conftest
from agentmachine import Machine
from conftest import BREV_BIN
from http_double.server import json_reply


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("GitHub", logins={"me": ["password+totp"]})
    lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
    lv.asks.add_credential("Conf", logins={"app": ["config-file"]})
    lv.values.set("GitHub", "me", "password", b"hunter2-long", readers=[agent], env_name="GH_PASSWORD")
    lv.values.set("GitHub", "me", "totp", code="123456", expires_in=20, env_name="GH_OTP")
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_abcdef", readers=[agent], env_name="STRIPE_KEY")
    lv.values.set("Conf", "app", "config-file", b'export DB_URL="postgres://secret@db"\nmode=dev\n',
                  readers=[agent], env_name="APP_CONF")
    for name in ("GitHub", "Stripe", "Conf"):
        lv.asks.allow(agent, name)
    return lv, m, agent


def base_env(brev, m, **extra):
    e = conftest.base_env(brev.home)
    e["BREV_TEST_FAST_CLOCK"] = "1"
    e.update(m.env())
    e.update(extra)
    return e


def run(brev, m, *args, **env):
    return conftest.run(brev, m, "run", *args, **env)


def deliveries(m):
    d = m.dir / "deliveries"
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


def test_values_arrive_in_their_variables_and_are_masked_in_the_output(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "GitHub", "--", "sh", "-c",
            'test "$GH_PASSWORD" = hunter2-long && test "$GH_OTP" = 123456 && echo "ok $GH_PASSWORD" && '
            'echo "pw=$GH_PASSWORD" >&2')
    assert r.code == 0, r
    assert r.out == "ok \u2588\u2588\u2588\n"
    assert "pw=\u2588\u2588\u2588\n" in r.err and "hunter2-long" not in r.err
    assert deliveries(m) == []


def test_the_child_exit_code_passes_through(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "Stripe", "--", "sh", "-c", "exit 3")
    assert r.code == 3, r
    assert "reason:" not in r.err


def test_a_file_field_is_a_0400_file_gone_after_the_child(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "Conf", "--", "sh", "-c",
            'stat -c %a "$APP_CONF"; echo "$APP_CONF"; cat "$APP_CONF"; echo; echo postgres://secret@db')
    assert r.code == 0, r
    mode, path, *rest = r.out.splitlines()
    assert mode == "400"
    assert path.startswith(str(m.dir / "deliveries") + "/")
    assert rest == ["\u2588\u2588\u2588", "\u2588\u2588\u2588"]
    assert not os.path.exists(path)
    assert [n for n in deliveries(m) if not n.startswith("reaper")] == []


def test_an_ssh_key_is_a_0600_file_gone_after_the_child(brev, setup, tmp_path):
    lv, m, agent = setup
    key = tmp_path / "id"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    lv.asks.add_credential("Deploy", logins={"ci": ["ssh-key"]})
    lv.values.set("Deploy", "ci", "ssh-key", key.read_bytes(), readers=[agent], env_name="DEPLOY_KEY")
    lv.asks.allow(agent, "Deploy")
    r = run(brev, m, "Deploy", "--field", "ssh-key", "--", "sh", "-c",
            'stat -c %a "$DEPLOY_KEY"; echo "$DEPLOY_KEY"; ssh-keygen -y -f "$DEPLOY_KEY"')
    assert r.code == 0, r
    mode, path, public = r.out.splitlines()
    assert mode == "600" and os.path.basename(path).startswith("Deploy-ci-ssh-key")
    assert public.split()[:2] == key.with_suffix(".pub").read_text().split()[:2]
    assert not os.path.exists(path)


def test_a_pgp_key_is_a_temporary_keyring_the_child_uses_with_gpg(brev, setup, tmp_path):
    lv, m, agent = setup
    # gpg-agent's socket lives in the temporary home: the config dir needs a path short enough for a socket.
    short = pathlib.Path(tempfile.mkdtemp(prefix="brv", dir="/tmp"))
    m.dir = short / "conf"
    m.connect()
    m.pin()
    try:
        pgp_key_case(brev, lv, m, agent, tmp_path)
    finally:
        shutil.rmtree(short, ignore_errors=True)


def new_pgp_key(tmp_path):
    """An unprotected armored PGP secret key made by GnuPG itself, and its fingerprint."""
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    gpg = ["gpg", "--homedir", str(home), "--batch", "--pinentry-mode", "loopback", "--passphrase", ""]
    subprocess.run(gpg + ["--quick-gen-key", "Release <release@example.org>", "ed25519", "sign", "never"],
                   check=True, capture_output=True)
    armored = subprocess.run(gpg + ["--armor", "--export-secret-keys"], check=True, capture_output=True).stdout
    fpr = [line.split(":")[9] for line in subprocess.run(
        gpg + ["--with-colons", "--list-secret-keys"], check=True, capture_output=True).stdout.decode().splitlines()
        if line.startswith("fpr:")][0]
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "gpg-agent"], capture_output=True)
    return armored, fpr


def pgp_key_case(brev, lv, m, agent, tmp_path):
    armored, fpr = new_pgp_key(tmp_path)
    lv.asks.add_credential("Release", logins={"ci": ["pgp-key"]})
    lv.values.set("Release", "ci", "pgp-key", armored, readers=[agent], env_name="RELEASE_FPR")
    lv.asks.allow(agent, "Release")
    r = run(brev, m, "Release", "--field", "pgp-key", "--", "sh", "-c",
            'echo "$GNUPGHOME"; echo "$RELEASE_FPR"; echo data | gpg --batch -u "$RELEASE_FPR" --clearsign >/dev/null '
            '&& echo signed', GNUPGHOME=str(tmp_path / "parent-home"))
    assert r.code == 0, r
    gnupghome, shown, signed = r.out.splitlines()
    assert gnupghome.startswith(str(m.dir / "deliveries" / "brev-gpg-"))
    assert shown == fpr and signed == "signed"
    assert not os.path.exists(gnupghome)


def test_the_access_token_never_reaches_the_child(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "Stripe", "--", "sh", "-c", 'env | grep -ic brevane_token; echo "$X"',
            BREVANE_TOKEN=m.token, brevane_token="other", X=m.token)
    assert r.out == "0\n\u2588\u2588\u2588\n", r


def test_a_login_of_several_methods_runs_with_all_of_them_under_one_run_group(brev, setup):
    lv, m, agent = setup
    lv.asks.add_credential("Mail", logins={"me": ["password", "api-key"]})
    lv.values.set("Mail", "me", "password", b"mailpass", readers=[agent], env_name="MAIL_PASSWORD")
    lv.values.set("Mail", "me", "api-key", b"mailkey1", readers=[agent], env_name="MAIL_KEY")
    lv.asks.allow(agent, "Mail")
    r = run(brev, m, "Mail", "--", "sh", "-c", 'test "$MAIL_PASSWORD$MAIL_KEY" = mailpassmailkey1 && echo both')
    assert r.code == 0, r
    assert r.out == "both\n"
    assert len(lv.runs.ids()) == 1 and len(lv.runs.handed[lv.runs.ids()[0]]) == 2


def test_with_runs_several_credentials_together(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "Stripe", "--with", "GitHub", "--field", "password", "--", "sh", "-c",
            'test "$STRIPE_KEY" = sk_live_abcdef && test "$GH_PASSWORD" = hunter2-long && test -z "$GH_OTP" && echo ok')
    assert r.code == 0, r
    assert r.out == "ok\n"


def write_marker(tmp_path):
    return ["--", "sh", "-c", f"touch {tmp_path}/started"]


@pytest.mark.parametrize("env_name, code, message", [
    (None, "usage", "run: the api-key field of Stripe has no environment name, so it has no variable to go in"),
    ("", "usage", "run: the api-key field of Stripe has no environment name"),
    ("LD_PRELOAD", "env_name_refused", 'run: the api-key field (api-key) of Stripe would go in "LD_PRELOAD", '
                                       "which brev run refuses"),
])
def test_a_field_that_cannot_go_in_a_variable_is_refused_before_the_child(brev, setup, tmp_path, env_name, code,
                                                                          message):
    lv, m, agent = setup
    sec = lv.values.set("Stripe", "ops", "api-key", b"sk_live_abcdef", readers=[agent])
    if env_name is None:
        lv.values.env_names.pop(sec.id, None)
    else:
        lv.values.env_names[sec.id] = env_name
    r = run(brev, m, "Stripe", "--json", *write_marker(tmp_path))
    assert r.code == 2, r
    err = json.loads(r.err.strip().splitlines()[-1])
    assert err["error"] == code and message in err["message"]
    assert not (tmp_path / "started").exists()


def test_two_methods_for_one_variable_are_refused_before_the_child(brev, setup, tmp_path):
    lv, m, agent = setup
    lv.asks.add_credential("Other", logins={"x": ["api-key"]})
    lv.values.set("Other", "x", "api-key", b"otherkey", readers=[agent], env_name="stripe_key")
    lv.asks.allow(agent, "Other")
    r = run(brev, m, "Stripe", "--with", "Other", *write_marker(tmp_path))
    assert r.code == 2, r
    assert ("the Methods Stripe \u00b7 ops \u00b7 api-key and Other \u00b7 x \u00b7 api-key would both put a value in "
            "STRIPE_KEY (compared without regard to case: STRIPE_KEY and stripe_key)") in r.err
    assert not (tmp_path / "started").exists()


@pytest.mark.parametrize("args, message", [
    (["GitHub"], "run: no command \u2014 write it after --, e.g. brev run github -- gh repo list"),
    (["--", "ls"], "run: exactly one non-empty <name> argument required before the --"),
    (["GitHub", "--min-validity", "31", "--", "true"], "run: --min-validity must be between 0 and 30 seconds"),
    (["GitHub", "--min-validity", "-1", "--", "true"], "run: --min-validity must be between 0 and 30 seconds"),
    (["GitHub", "--token", "-", "--", "true"], "run: --token - is refused"),
    (["GitHub", "--", "no-such-program-here"], 'run: command "no-such-program-here" not found'),
    (["GitHub", "--with", "Stripe", "--ask", "rap_1", "--", "true"], "run: --ask cannot be combined with --with"),
    (["GitHub", "--method", "am_1", "--", "true"], "--method"),
])
def test_usage_refusals_come_before_any_request(brev, setup, args, message):
    lv, m, _ = setup
    r = run(brev, m, *args)
    assert r.code == 2, r
    assert message in r.err
    assert lv.requests == []


def test_flags_after_the_dashes_belong_to_the_child(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "Stripe", "--timeout", "0", "--", "echo", "--field", "x", "--with", "y")
    assert r.code == 0, r
    assert r.out == "--field x --with y\n"


def test_a_third_run_in_a_burst_is_refused(brev, setup):
    lv, m, _ = setup
    for _ in range(3):
        assert run(brev, m, "Stripe", "--", "true").code == 0
    r = run(brev, m, "Stripe", "--", "true")
    assert r.code == 2 and "reason: already_delivered" in r.err, r
    assert run(brev, m, "Stripe", "--again", "--", "true").code == 0


def spawn(brev, m, *args, **popen):
    return subprocess.Popen([BREV_BIN, "run", *args], env=base_env(brev, m), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **popen)


LOOP = "while :; do sleep 0.05; done"


@pytest.mark.parametrize("trap, expect_code, expect_out", [
    ('trap "echo got-term; exit 7" TERM', 7, "got-term\n"),
    ('trap "" TERM', 128 + signal.SIGKILL, ""),
])
def test_terminate_reaches_the_child_and_one_that_ignores_it_is_killed(brev, setup, trap, expect_code, expect_out):
    lv, m, _ = setup
    p = spawn(brev, m, "Stripe", "--", "sh", "-c", f"{trap}; echo ready; {LOOP}")
    assert p.stdout.readline() == b"ready\n"
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=30)
    assert p.returncode == expect_code, err
    assert out.decode() == expect_out


def test_ctrl_c_reaches_the_child_through_the_group_and_run_waits_for_it(brev, setup):
    lv, m, _ = setup
    p = spawn(brev, m, "Stripe", "--", "sh", "-c", f'trap "echo interrupted; exit 4" INT; echo ready; {LOOP}',
              start_new_session=True)
    assert p.stdout.readline() == b"ready\n"
    os.killpg(p.pid, signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 4, err
    assert out == b"interrupted\n"


def test_a_grandchild_holding_the_output_does_not_hold_run_up(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "Stripe", "--", "sh", "-c", "sleep 60 & echo started; exit 5")
    assert r.code == 5, r
    assert r.out == "started\n"
    assert r.err.endswith("warning: run: sh has ended, but a process it started still holds its output open; what "
                          "that process writes from now on is not shown\n"), r


def test_a_reader_that_goes_away_ends_the_child_like_a_pipeline(brev, setup):
    lv, m, _ = setup
    script = f'"{BREV_BIN}" run Stripe -- yes | head -1; echo "rc=${{PIPESTATUS[0]}}"'
    p = subprocess.run(["bash", "-c", script], env=base_env(brev, m), capture_output=True, timeout=60)
    assert p.stdout.decode() == f"y\nrc={128 + signal.SIGPIPE}\n", p.stderr


def test_stdout_on_a_full_disk_lets_the_child_finish_and_ends_unexpected(brev, setup, tmp_path):
    lv, m, _ = setup
    with open("/dev/full", "wb") as full:
        p = subprocess.run([BREV_BIN, "run", "Stripe", "--", "sh", "-c", f"echo hi; touch {tmp_path}/finished"],
                           env=base_env(brev, m), stdout=full, stderr=subprocess.PIPE, timeout=30)
    assert p.returncode == 1
    assert b"reason: unexpected" in p.stderr
    assert (tmp_path / "finished").exists()


def test_the_backstop_of_a_long_child_is_renewed(brev, setup):
    lv, m, _ = setup
    # The child waits (up to a generous backstop) until the expiry in its file's record has moved forward.
    script = ('meta=$(ls "$BREVANE_CONFIG_DIR"/deliveries/*.meta.json | head -1); first=$(cat "$meta"); i=0; '
              'while [ "$(cat "$meta")" = "$first" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; '
              '[ "$(cat "$meta")" != "$first" ] && echo renewed')
    r = run(brev, m, "Conf", "--", "sh", "-c", script)
    assert r.code == 0, r
    assert r.out == "renewed\n"


def test_an_ask_is_waited_for_and_resumed_with_ask(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "Stripe", ask=["pending", "approved"])
    r = run(brev, m, "Stripe", "--reason", "deploy", "--", "sh", "-c", 'test "$STRIPE_KEY" = sk_live_abcdef && echo ok')
    assert r.code == 0, r
    assert r.out == "ok\n"
    assert "Ask rap_" in r.err and "requested: waiting for the answer until" in r.err
    assert [x.json().get("min_validity") for x in lv.requests if x.path.endswith("/retrievals")][0] == 10

    lv.asks.answers.clear()
    lv.asks.allow(agent, "Stripe", ask=["denied"])
    r = run(brev, m, "Stripe", "--again", "--reason", "deploy", "--", "true")
    assert r.code == 5 and "reason: denied" in r.err, r
    ask_id = re.search(r"(rap_\w+)", r.err).group(1)
    lv.asks.approvals[ask_id].states = ["approved"]
    lv.asks.approvals[ask_id].state = "approved"
    r = run(brev, m, "Stripe", "--ask", ask_id, "--", "sh", "-c", 'test -n "$STRIPE_KEY" && echo resumed')
    assert r.code == 0, r
    assert r.out == "resumed\n"


def test_the_old_and_the_renewed_access_token_are_both_masked(brev, setup):
    lv, m, agent = setup
    renewed = "brv_" + lv.new_token(agent)
    with lv.lock:
        lv.tokens[renewed] = agent
    body = lv.asks.retrieval(lv.asks.credentials["Stripe"], "ops", agent)
    lv.double.script("POST", "/retrievals", json_reply(200, body, [("Brevane-Successor-Token", renewed),
                                                                   ("Brevane-Successor-Generation", "2")]))
    r = run(brev, m, "Stripe", "--", "sh", "-c", f"echo {m.token}; echo {renewed}")
    assert r.code == 0, r
    assert r.out == "\u2588\u2588\u2588\n\u2588\u2588\u2588\n"
    assert m.read("token").startswith(renewed)


def test_a_hand_over_that_fails_half_way_removes_what_it_wrote_and_never_starts_the_child(brev, setup, tmp_path):
    lv, m, agent = setup
    armored, _ = new_pgp_key(tmp_path)
    lv.asks.add_credential("Release", logins={"ci": ["pgp-key"]})
    lv.values.set("Release", "ci", "pgp-key", armored, readers=[agent], env_name="RELEASE_FPR")
    lv.asks.allow(agent, "Release")
    # A gpg that cannot import anything: the key file of the first Credential is written by then.
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "gpg").write_text("#!/bin/sh\nexit 2\n")
    (tools / "gpgconf").write_text("#!/bin/sh\nexit 0\n")
    for t in ("gpg", "gpgconf"):
        (tools / t).chmod(0o755)
    r = run(brev, m, "Conf", "--with", "Release", "--json", "--", "sh", "-c", f"touch {tmp_path}/started",
            PATH=f"{tools}:" + os.environ.get("PATH", "/usr/bin:/bin"))
    assert r.code == 1, r
    assert json.loads(r.err.strip().splitlines()[-1])["error"] == "delivery_failed"
    assert not (tmp_path / "started").exists()
    assert [n for n in deliveries(m) if not n.startswith("reaper")] == []


def test_two_pgp_keys_in_one_call_are_refused_before_anything_is_written(brev, setup, tmp_path):
    lv, m, agent = setup
    armored, _ = new_pgp_key(tmp_path)
    for name, var in (("Release", "RELEASE_FPR"), ("Backup", "BACKUP_FPR")):
        lv.asks.add_credential(name, logins={"ci": ["pgp-key"]})
        lv.values.set(name, "ci", "pgp-key", armored, readers=[agent], env_name=var)
        lv.asks.allow(agent, name)
    r = run(brev, m, "Release", "--with", "Backup", "--", "sh", "-c", f"touch {tmp_path}/started")
    assert r.code == 2, r
    assert ("run: two pgp-key fields in one call are not supported: the temporary keyring holds one key; nest a "
            "second brev run for the other. Nothing was handed over") in r.err
    assert not (tmp_path / "started").exists()
    assert [n for n in deliveries(m) if not n.startswith("reaper")] == []


def test_staged_runs_the_child_with_the_candidate_and_not_the_current_value(brev, setup):
    lv, m, agent = setup
    lv.values.stage("Stripe", "ops", "api-key", b"sk_live_next", readers=[agent])
    r = run(brev, m, "Stripe", "--staged", "--", "sh", "-c", 'test "$STRIPE_KEY" = sk_live_next && echo staged')
    assert (r.code, r.out) == (0, "staged\n"), r
    assert [x.json().get("staged") for x in lv.requests if x.path.endswith("/retrievals")] == [True]


@pytest.mark.parametrize("stager", [None, "someone"])
def test_staged_without_a_sound_candidate_never_starts_the_child(brev, setup, tmp_path, stager):
    lv, m, agent = setup
    lv.asks.answer_unstaged = True
    if stager is not None:
        lv.values.stage("Stripe", "ops", "api-key", b"sk_live_next", readers=[agent], staged_by=stager)
    r = run(brev, m, "Stripe", "--staged", "--json", *write_marker(tmp_path))
    assert r.code == 1, r
    err = json.loads(r.err.strip().splitlines()[-1])
    assert err["reason"] == "integrity" and err["stage"] == "payload"
    assert "refusing live fallback" in err["message"]
    assert not (tmp_path / "started").exists()
    assert deliveries(m) == []


def test_an_answer_without_any_field_never_starts_the_child_and_records_nothing(brev, setup, tmp_path):
    lv, m, agent = setup
    lv.asks.add_credential("Fresh", logins={"ops": ["api-key"]})
    lv.asks.allow(agent, "Fresh")
    for _ in range(3):   # three empty answers in a burst: none of them counts as a run
        r = run(brev, m, "Fresh", *write_marker(tmp_path))
        assert r.code == 1, r
        assert "refusing the fields of Fresh (login ops): the server answered without any field" in r.err
        assert r.err.endswith("reason: integrity\n")
        assert not (tmp_path / "started").exists()
    lv.values.set("Fresh", "ops", "api-key", b"sk_fresh", readers=[agent], env_name="FRESH_KEY")
    r = run(brev, m, "Fresh", *write_marker(tmp_path))
    assert r.code == 0, r
    assert (tmp_path / "started").exists()


# Writes the value in two parts at every split point after fillers of 0 to 40 bytes, on stdout and then on
# stderr; each part is read by brev on its own (the child waits until its pipe is empty before going on).
SPLIT_CHILD = r'''
import fcntl, os, struct, sys, termios, time
v = os.environ["SPLIT_VALUE"].encode()
def drained(fd):
    while struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]:
        time.sleep(0.0002)
for fd in (1, 2):
    for filler in range(41):
        for cut in range(1, len(v)):
            os.write(fd, b"." * filler + v[:cut])
            drained(fd)
            os.write(fd, v[cut:] + b"\n")
            drained(fd)
'''


def test_a_value_split_across_two_reads_is_masked_at_every_split_point(brev, setup):
    lv, m, agent = setup
    value = "ABCDEFGHsecretLONG"
    lv.asks.add_credential("Split", logins={"me": ["api-key"]})
    lv.values.set("Split", "me", "api-key", value.encode(), readers=[agent], env_name="SPLIT_VALUE")
    lv.asks.allow(agent, "Split")
    r = run(brev, m, "Split", "--", "/usr/bin/python3", "-c", SPLIT_CHILD)
    assert r.code == 0, r
    want = "".join("." * filler + "\u2588\u2588\u2588\n" for filler in range(41) for _ in range(1, len(value)))
    assert r.out == want
    assert want in r.err and value[:2] + "\n" not in r.err and "secret" not in r.err


def add_long_value(lv, agent):
    lv.asks.add_credential("Long", logins={"me": ["api-key"]})
    lv.values.set("Long", "me", "api-key", b"ABCDEFGHsecretLONG", readers=[agent], env_name="LONG_VALUE")
    lv.asks.allow(agent, "Long")


def test_a_slow_reader_of_the_output_gets_every_byte_and_the_child_exit_code(brev, setup):
    lv, m, agent = setup
    add_long_value(lv, agent)
    # brev's stdout is a socket with a small buffer whose reader takes 4 KiB every 40 ms: the relay is still
    # writing the first part long after the child has ended and the output grace has run out.
    ours, theirs = socket.socketpair()
    theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    got = bytearray()

    def read_slowly():
        while chunk := ours.recv(4096):
            got.extend(chunk)
            time.sleep(0.04)

    reader = threading.Thread(target=read_slowly)
    reader.start()
    script = ('head -c 65536 /dev/zero | tr "\\0" x; printf "%.16s" "$LONG_VALUE"; sleep 0.1; '
              'printf "%s\\n" "${LONG_VALUE#????????????????}"; head -c 65536 /dev/zero | tr "\\0" y; exit 3')
    p = subprocess.run([BREV_BIN, "run", "Long", "--", "sh", "-c", script], env=base_env(brev, m),
                       stdout=theirs, stderr=subprocess.PIPE, timeout=60)
    theirs.close()
    reader.join()
    ours.close()
    assert p.returncode == 3, p.stderr
    assert got.decode() == "x" * 65536 + "\u2588\u2588\u2588\n" + "y" * 65536
    assert b"warning" not in p.stderr


def test_a_value_cut_short_by_terminate_is_hidden_by_the_final_flush(brev, setup):
    lv, m, agent = setup
    add_long_value(lv, agent)
    p = spawn(brev, m, "Long", "--", "sh", "-c",
              f'trap "exit 9" TERM; printf "%.17s" "$LONG_VALUE"; echo ready >&2; {LOOP}')
    while b"ready" not in p.stderr.readline():
        pass
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 9, err
    assert out.decode() == "\u2588\u2588\u2588"


BLOCK = "\u2588\u2588\u2588"


def add_api_key(lv, agent, name, value, env_name):
    lv.asks.add_credential(name, logins={"me": ["api-key"]})
    lv.values.set(name, "me", "api-key", value, readers=[agent], env_name=env_name)
    lv.asks.allow(agent, name)


def test_a_value_that_begins_inside_another_is_hidden_whole(brev, setup):
    lv, m, agent = setup
    add_api_key(lv, agent, "vo1", b"abcdefghijkl-overlap", "O1")
    add_api_key(lv, agent, "vo2", b"ijkl-overlap-mnopqrst", "O2")
    # The two values overlap by "ijkl-overlap": printed as one run of bytes, every byte of both is hidden.
    r = run(brev, m, "vo1", "--with", "vo2", "--", "sh", "-c",
            'echo "${O1}${O2#ijkl-overlap}"; echo "x${O2}y" >&2')
    assert r.code == 0, r
    assert r.out == BLOCK + "\n"
    assert r.err == "x" + BLOCK + "y\n"


def new_agent_token(lv, agent):
    token = "brv_" + lv.new_token(agent)
    with lv.lock:
        lv.tokens[token] = agent
    return token


@pytest.mark.parametrize("how", ["env", "flag"])
def test_the_stored_token_and_every_override_are_masked_when_the_token_is_overridden(brev, setup, tmp_path, how):
    lv, m, agent = setup
    stored = m.read("token").split()[0]
    override, spare = new_agent_token(lv, agent), new_agent_token(lv, agent)
    token_file = tmp_path / "override"
    token_file.write_text(override + "\n")
    token_file.chmod(0o600)
    args = ["--token", f"@{token_file}"] if how == "flag" else []
    env = {"BREVANE_TOKEN": override} if how == "env" else {"BREVANE_TOKEN": spare}
    script = f'cat "$BREVANE_CONFIG_DIR/token"; echo; echo {override}; echo {spare}'
    r = run(brev, m, "Stripe", *args, "--", "sh", "-c", script, **env)
    assert r.code == 0, r
    lines = r.out.splitlines()
    assert lines[0] == BLOCK and lines[-2:] == [BLOCK, BLOCK if how == "flag" else spare], r.out
    assert stored not in r.out and override not in r.out


def successors_handed_out(lv, agent, count):
    """Each whoami hands out the next of `count` new successor tokens (a brev the child runs adopts it and stores
    it) until none is left; returns them in that order."""
    tokens = [new_agent_token(lv, agent) for _ in range(count)]
    left = list(tokens)
    whoami = lv.authed(lv.connection.whoami)

    def rotating(rec, params):
        reply = whoami(rec, params)
        if left:
            reply.headers = list(reply.headers) + [("Brevane-Successor-Token", left.pop(0))]
        return reply

    lv.double.handle("GET", "/agent/self", rotating)
    return tokens


def records_left(conf):
    return [n for n in os.listdir(conf) if n.startswith(".run-tokens.")]


def test_a_token_stored_while_the_child_runs_is_masked_from_then_on(brev, setup):
    lv, m, agent = setup
    renewed, = successors_handed_out(lv, agent, 1)
    script = f'"{BREV_BIN}" status >/dev/null 2>&1; cat "$BREVANE_CONFIG_DIR/token"; echo; echo "said {renewed}" >&2'
    r = run(brev, m, "Stripe", "--", "sh", "-c", script)
    assert r.code == 0, r
    assert m.read("token").startswith(renewed), "the child's brev did not store the successor"
    assert r.out.splitlines()[0] == BLOCK and renewed not in r.out
    assert r.err == f"said {BLOCK}\n"


def test_every_token_stored_while_the_child_is_silent_is_masked_however_soon_it_was_replaced(brev, setup, tmp_path):
    lv, m, agent = setup
    first, second = successors_handed_out(lv, agent, 2)
    # Nothing is printed until the second successor has replaced the first. The child also copies the record
    # of the tokens stored, as it stands then, where its output is not masked.
    token = 'head -n1 "$BREVANE_CONFIG_DIR/token"'
    copy = tmp_path / "record"
    script = (f'"{BREV_BIN}" status >/dev/null 2>&1; t1=$({token}); "{BREV_BIN}" status >/dev/null 2>&1; '
              f'cat "$BREVANE_CONFIG_DIR"/.run-tokens.* > "{copy}"; '
              f'echo "intermediate: $t1"; echo "final: $({token})"; echo "$t1" >&2')
    r = run(brev, m, "Stripe", "--", "sh", "-c", script)
    assert r.code == 0, r
    assert m.read("token").startswith(second), "the child's brev did not store both successors"
    assert r.out == f"intermediate: {BLOCK}\nfinal: {BLOCK}\n", r
    assert r.err == f"{BLOCK}\n", r
    assert records_left(m.dir) == []
    # The record held both successors, neither in clear.
    record = copy.read_bytes()
    assert record.count(b"\n") >= 3, record
    assert first.encode() not in record and second.encode() not in record


NO_WATCH_USER = 4253  # a user of this test's own, so that holding its inotify instances disturbs nobody else

# Holds every inotify instance its user may have until its stdin closes; says how many once it holds them.
INOTIFY_HOG = r"""
import ctypes, resource, sys
libc = ctypes.CDLL(None, use_errno=True)
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
held = 0
while libc.inotify_init1(0) >= 0:
    held += 1
print(held, flush=True)
sys.stdin.read()
"""
NO_INOTIFY_LEFT = "import ctypes, sys; sys.exit(0 if ctypes.CDLL(None).inotify_init1(0) < 0 else 1)"


@pytest.mark.skipif(os.geteuid() != 0, reason="runs brev as a user of its own, which takes root")
def test_a_token_stored_while_no_inotify_instance_is_left_is_masked(brev, setup):
    from test_config_door import chown_tree, reachable_by_others
    lv, m, agent = setup
    renewed, = successors_handed_out(lv, agent, 1)
    base = pathlib.Path(tempfile.mkdtemp(prefix="brev-no-watch-"))
    hog = None
    try:
        base.chmod(0o755)
        conf, home = base / "conf", base / "home"
        shutil.copytree(m.dir, conf, symlinks=True)
        home.mkdir(mode=0o700)
        for d in (conf, home):
            chown_tree(d, NO_WATCH_USER, NO_WATCH_USER)
        program = BREV_BIN
        if not reachable_by_others(program):
            program = str(base / "brev")
            shutil.copy(BREV_BIN, program)
            os.chmod(program, 0o755)
        as_user = dict(user=NO_WATCH_USER, group=NO_WATCH_USER, extra_groups=[], cwd=home)
        hog = subprocess.Popen([sys.executable, "-c", INOTIFY_HOG], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               **as_user)
        assert int(hog.stdout.readline()) > 0
        if subprocess.run([sys.executable, "-c", NO_INOTIFY_LEFT], **as_user).returncode != 0:
            pytest.skip("this machine lets a user have more inotify instances than one process can hold")
        # No leak check: brev makes itself undumpable, so the checker cannot trace it without root.
        env = base_env(brev, m, HOME=str(home), BREVANE_CONFIG_DIR=str(conf), ASAN_OPTIONS="detect_leaks=0")
        script = f'"{program}" status >/dev/null 2>&1; head -n1 "$BREVANE_CONFIG_DIR/token"'
        r = conftest.Result(subprocess.run([program, "run", "Stripe", "--", "sh", "-c", script], env=env,
                                           capture_output=True, timeout=60, **as_user))
        assert r.code == 0, r
        assert (conf / "token").read_text().startswith(renewed), "the child's brev did not store the successor"
        assert r.out == f"{BLOCK}\n", r
        assert records_left(conf) == []
    finally:
        if hog is not None:
            hog.stdin.close()
            hog.wait(timeout=30)
        shutil.rmtree(base, ignore_errors=True)


def test_a_non_blocking_stdout_with_a_slow_reader_gets_every_line_in_order(brev, setup):
    lv, m, _ = setup
    ours, theirs = os.pipe()
    os.set_blocking(theirs, False)  # as another program sharing the pipe may leave it
    got = bytearray()

    def read_slowly():
        while chunk := os.read(ours, 4096):
            got.extend(chunk)
            time.sleep(0.002)

    reader = threading.Thread(target=read_slowly)
    reader.start()
    p = subprocess.run([BREV_BIN, "run", "Stripe", "--", "sh", "-c", 'seq 1 20000; echo "$STRIPE_KEY"'],
                       env=base_env(brev, m), stdout=theirs, stderr=subprocess.PIPE, timeout=60)
    os.close(theirs)
    reader.join()
    os.close(ours)
    assert p.returncode == 0, p.stderr
    assert got.decode() == "".join(f"{i}\n" for i in range(1, 20001)) + BLOCK + "\n"


@contextlib.contextmanager
def run_into_a_stalled_fifo(tmp_path, args, env):
    """Starts brev with its stdout on a FIFO that nobody reads (held open, so writes block rather than fail) and
    stderr on a pipe; yields the process, and kills it on the way out if it is still running."""
    fifo = tmp_path / "stalled"
    os.mkfifo(fifo)
    nobody_reads = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    out = os.open(fifo, os.O_WRONLY)
    p = subprocess.Popen([BREV_BIN, *args], env=env, stdout=out, stderr=subprocess.PIPE)
    os.close(out)
    try:
        yield p
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(nobody_reads)


def seconds_to_end(p, timeout=30):
    """How long the process took to end from now (it must end within timeout)."""
    start = time.monotonic()
    p.wait(timeout=timeout)
    return time.monotonic() - start


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_ends_run_when_its_child_is_gone_and_its_stdout_is_stalled(brev, setup, tmp_path, sig):
    lv, m, _ = setup
    pid_file = tmp_path / "child.pid"
    # The child leaves more than the FIFO holds queued behind it, then ends.
    script = f'echo $$ > {pid_file}.tmp; mv {pid_file}.tmp {pid_file}; head -c 100000 /dev/zero | tr "\\0" x; exit 3'
    with run_into_a_stalled_fifo(tmp_path, ["run", "Conf", "--", "sh", "-c", script], base_env(brev, m)) as p:
        deadline = time.monotonic() + 30
        while not pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        child = int(pid_file.read_text())
        while os.path.exists(f"/proc/{child}") and time.monotonic() < deadline:  # until run has reaped it
            time.sleep(0.02)
        assert not os.path.exists(f"/proc/{child}"), "the child did not end"
        assert deliveries(m), "the file field was not handed over"
        p.send_signal(sig)
        took = seconds_to_end(p)
    assert took < 5, took
    assert p.returncode == 3, p.stderr.read()
    assert [n for n in deliveries(m) if not n.startswith("reaper")] == []


def test_a_terminate_that_the_child_survives_ends_run_once_the_child_has_ended_with_its_stdout_stalled(
        brev, setup, tmp_path):
    lv, m, _ = setup
    # The child leaves more than the FIFO holds queued behind it, then catches terminate and ends with 0.
    script = f'trap "exit 0" TERM; head -c 100000 /dev/zero | tr "\\0" x; echo ready >&2; {LOOP}'
    with run_into_a_stalled_fifo(tmp_path, ["run", "Stripe", "--", "sh", "-c", script], base_env(brev, m)) as p:
        assert p.stderr.readline() == b"ready\n"
        p.send_signal(signal.SIGTERM)
        took = seconds_to_end(p)
    assert took < 5, took
    assert p.returncode == 0, p.stderr.read()


@pytest.mark.parametrize("stream", ["pipe", "file", "locked file", "appending opens"])
def test_stdout_and_stderr_as_one_stream_keep_the_childs_order(brev, setup, tmp_path, stream):
    lv, m, _ = setup
    script = 'i=0; while [ $i -lt 3000 ]; do echo "out $i"; echo "err $i $STRIPE_KEY" >&2; i=$((i+1)); done'
    args = [BREV_BIN, "run", "Stripe", "--", "sh", "-c", script]
    if stream == "pipe":
        p = subprocess.run(args, env=base_env(brev, m), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        out = p.stdout
    elif stream == "appending opens":  # two opens of one file, as `>> log 2>> log` makes them
        with open(tmp_path / "log", "ab") as log, open(tmp_path / "log", "ab") as again:
            p = subprocess.run(args, env=base_env(brev, m), stdout=log, stderr=again, timeout=60)
        out = (tmp_path / "log").read_bytes()
    else:  # one open file for both, as `> log 2>&1` makes it, while another process may hold a lock on it
        with open(tmp_path / "log", "wb") as log:
            if stream == "locked file":
                fcntl.lockf(log, fcntl.LOCK_EX)  # this process holds a POSIX lock on the whole file
            p = subprocess.run(args, env=base_env(brev, m), stdout=log, stderr=subprocess.STDOUT, timeout=60)
        out = (tmp_path / "log").read_bytes()
    assert p.returncode == 0, out[-2000:]
    assert out.decode() == "".join(f"out {i}\nerr {i} {BLOCK}\n" for i in range(3000))


def test_the_output_grace_warning_starts_on_a_line_of_its_own(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "Stripe", "--", "sh", "-c", 'sleep 60 & printf "no line end %s" "$STRIPE_KEY" >&2; exit 5')
    assert r.code == 5, r
    assert r.err == (f"no line end {BLOCK}\nwarning: run: sh has ended, but a process it started still holds its "
                     "output open; what that process writes from now on is not shown\n"), r
