"""brev register end to end: the built program against the local vault's registration routes."""
import base64
import json
import os
import pathlib
import re
import signal
import subprocess

import pytest

from brevdouble.backupcode import parse_backup_code
from brevdouble.tenantkey import open_backup_wrap
from brevdouble.keywrap import public_key_for
from http_double.server import Reply, dropped, problem
from conftest import BREV_BIN, base_env

PINS = ["tenant", "agent", "server", "signing-key", "owner"]


class Reg:
    """One config dir registering against the local vault."""

    def __init__(self, brev, lv, tmp_path):
        self.brev, self.lv, self.tmp = brev, lv, tmp_path
        self.cfg = tmp_path / "cfg"
        self.kit = tmp_path / "kit.txt"
        lv.registration.config_dir = str(self.cfg)
        lv.registration.kit = str(self.kit)

    def env(self, **extra):
        e = {"BREVANE_CONFIG_DIR": str(self.cfg), "BREVANE_SERVER": self.lv.url, "BREV_TEST_FAST_CLOCK": "1"}
        e.update(extra)
        return e

    def run(self, *args, stdin=b"", **kw):
        return self.brev("register", *args, env=self.env(), stdin=stdin, **kw)

    def files(self):
        return sorted(os.listdir(self.cfg)) if self.cfg.exists() else []

    def staged(self):
        return [n for n in self.files() if n.startswith("agent-key.staged")]

    def redeem(self, mailbox="agent@mail.example"):
        r = self.run("--invite", self.lv.registration.invite(), "--mailbox", mailbox)
        assert r.code == 0, r
        return mailbox

    def pins_present(self):
        return all((self.cfg / p).exists() for p in PINS)

    def no_pins(self):
        return not any((self.cfg / p).exists() for p in PINS)


@pytest.fixture
def reg(brev, local_vault, tmp_path):
    return Reg(brev, local_vault, tmp_path)


def kit_entropy(path):
    for line in pathlib.Path(path).read_text().split("\n"):
        if line.strip().startswith("Backup Code: "):
            return parse_backup_code(line.strip()[len("Backup Code: "):])
    raise AssertionError("no code line")


# ---- the rules of the flags

@pytest.mark.parametrize("args,message,hint", [
    (["--wait", "--resend"], "register: --wait stands alone", None),
    (["--wait", "--name", "x"], "register: --wait stands alone", None),
    (["--resend", "--code", "1"], "register: --resend stands alone", None),
    (["--mailbox", "a@b"], "register: start with --invite and --mailbox, continue with --code and --recovery-kit, "
                           "or --resend", None),
    (["--code", "1", "--sponsored"], "register: --sponsored belongs to the code step: --code <code> "
                                     "--recovery-kit <path> --sponsored", None),
    (["--code", "1", "--recovery-kit", "k", "--no-wait"], "register: --no-wait goes with --sponsored", None),
    (["--invite", "x"], "register: --invite and --mailbox go together", None),
    (["--code", "1"], "register: --code needs --recovery-kit: the Backup Code must land in a file before the "
                      "Tenant exists", "add --recovery-kit <path>, a new file in durable storage you control"),
    (["--resend", "--language", "xx"], "register: --language must be ", None),
    (["--invite", "-", "--mailbox", "a@b", "--code", " - ", "--recovery-kit", "k"],
     "register: only one of --invite and --code can read stdin", None),
    (["--code", "1", "--recovery-kit", "k", "--name", "  "], "register: --name must not be blank", None),
    (["--recovery-kit", "k"], "register: --recovery-kit needs --code (or a terminal to type the code into)", None),
    (["--resend", "extra"], 'register: unexpected argument "extra"', None),
])
def test_flag_rules_refuse_before_anything_happens(reg, args, message, hint):
    r = reg.run(*args)
    assert r.code == 2, r
    assert r.err.startswith("error: " + message), r.err
    if hint:
        assert "hint: " + hint in r.err
    assert "reason: usage" in r.err
    assert reg.lv.requests == [] and not reg.cfg.exists()


def test_accepted_combinations_reach_the_pending_registration(reg):
    # --wait with --json, and --resend with a listed language, pass the rules and find nothing pending.
    for args in (["--wait", "--json"], ["--resend", "--language", "de"]):
        r = reg.run(*args)
        assert r.code == 2 and "no registration is pending in this config dir" in r.err, r


# ---- redeem, resend and the code step

def test_redeem_resend_and_code_step_register_an_owner(reg):
    lv = reg.lv
    r = reg.run("--invite", lv.registration.invite(), "--mailbox", " agent@mail.example ", "--language", "de")
    assert r.code == 0, r
    assert r.out.startswith("a six-digit code was mailed to agent@mail.example; it is valid until ")
    assert r.out.endswith("next: brev register --code <code> --recovery-kit <path>\n")
    assert lv.double.requests_to("POST", "/registrations/redeem")[0].header("Accept-Language") == "de"
    state = json.loads((reg.cfg / "registration").read_text())
    assert list(state) == ["server", "pending_id", "mailbox", "language", "code_expires_at", "expires_at"]
    assert state["mailbox"] == "agent@mail.example" and state["server"] == lv.double.origin
    assert oct((reg.cfg / "registration").stat().st_mode & 0o777) == "0o600"
    first = lv.registration.code("agent@mail.example")

    r = reg.run("--resend", "--json")
    assert r.code == 0, r
    sent = json.loads(r.out)
    assert sent["status"] == "code_sent" and sent["mailbox"] == "agent@mail.example"
    assert json.loads((reg.cfg / "registration").read_text())["code_expires_at"] == sent["code_expires_at"]
    code = lv.registration.code("agent@mail.example")
    assert code != first or len(lv.registration.mails) == 2

    r = reg.run("--code", code, "--recovery-kit", str(reg.kit), "--name", " bot ", "--json")
    assert r.code == 0, r
    out = json.loads(r.out)
    born = lv.registration.births[-1]
    assert out["agent"]["id"] == born["agent_id"] and out["tenant"]["id"] == born["tenant_id"]
    assert out["tenant_key_version"] == 1 and out["recovery_kit"] == str(reg.kit)
    assert out["storage"] == "file" and out["key_storage"] == "file"
    body = born["body"]
    assert body["display_name"] == "bot" and body["language"] == "de" and body["code_custody_attestation"] is True
    assert re.fullmatch(r"linux/(amd64|arm64)", body["fingerprint"]["os"])
    # What this machine now holds: the token, the key, the five pins with the owner mark, no pending file.
    assert (reg.cfg / "token").read_text().splitlines()[0] == born["token"]
    key = base64.b64decode((reg.cfg / "agent-key").read_text().strip())
    assert base64.b64encode(public_key_for(key)).decode() == body["public_key"]
    assert reg.pins_present() and not (reg.cfg / "registration").exists() and reg.staged() == []
    assert (reg.cfg / "owner").read_text().strip() == (reg.cfg / "agent").read_text().strip() == born["agent_id"]
    # The Kit's code opens the backup wrap that the service holds.
    ks = body["tenant_key"]
    opened = open_backup_wrap(kit_entropy(reg.kit), base64.b64decode(ks["backup_hkdf_salt"]),
                              base64.b64decode(ks["backup_wrap"]), born["tenant_id"], 1)
    assert base64.b64encode(public_key_for(opened)).decode() == ks["public_key"]
    assert oct(reg.kit.stat().st_mode & 0o777) == "0o600"
    assert born["token"] not in r.err and "BV1-" not in r.out + r.err
    # Registered: a second registration is refused.
    again = reg.run("--resend")
    assert again.code == 2 and "already_enrolled" not in again.err  # the pending file is gone
    again = reg.run("--invite", lv.registration.invite(), "--mailbox", "x@y")
    assert again.code == 2 and "this config dir already holds an Agent Token" in again.err


def test_human_output_of_a_birth(reg):
    mailbox = reg.redeem()
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit))
    assert r.code == 0, r
    born = reg.lv.registration.births[-1]
    lines = r.out.splitlines()
    assert lines[0] == f'registered: "owner" ({born["agent_id"]}) owns tenant "{mailbox}" ({born["tenant_id"]})'
    assert lines[1].startswith("key fingerprint: ") and lines[2].startswith("tenant signing key pinned: ")
    assert lines[3] == f"recovery kit: {reg.kit} — it holds the Backup Code; move it into durable storage you control"
    assert "notice: " in r.err


def test_one_run_redeems_from_a_file_and_reads_the_code_from_stdin(reg):
    lv = reg.lv
    invite = reg.tmp / "invite"
    invite.write_text(lv.registration.invite() + "\n")
    invite.chmod(0o600)
    lv.registration.next_codes = ["424242"]
    r = reg.run("--invite", "@" + str(invite), "--mailbox", "a@mail.example", "--code", "-",
                "--recovery-kit", str(reg.kit), stdin=b"424242\n")
    assert r.code == 0, r
    assert (reg.cfg / "token").exists() and len(lv.registration.births) == 1


def test_a_wrong_code_removes_the_kit_and_keeps_the_registration(reg):
    mailbox = reg.redeem()
    r = reg.run("--code", "000000" if reg.lv.registration.code(mailbox) != "000000" else "111111",
                "--recovery-kit", str(reg.kit))
    assert r.code == 2 and "that is not the code mailed for this registration" in r.err, r
    assert not reg.kit.exists() and (reg.cfg / "registration").exists() and reg.no_pins()
    # The same Kit path can be named again with the right code.
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit))
    assert r.code == 0, r


def test_a_kit_path_that_cannot_be_created_costs_no_call(reg):
    mailbox = reg.redeem()
    reg.kit.write_text("mine")
    before = len(reg.lv.requests)
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit))
    assert r.code == 2 and "register: --recovery-kit: open " in r.err and "file exists" in r.err, r
    assert "hint: name a new file in an existing directory" in r.err
    assert reg.kit.read_text() == "mine" and len(reg.lv.requests) == before


def test_a_pending_registration_of_another_origin_is_refused(reg):
    reg.redeem()
    state = json.loads((reg.cfg / "registration").read_text())
    state["server"] = "https://elsewhere.example"
    (reg.cfg / "registration").write_text(json.dumps(state))
    r = reg.run("--resend")
    assert r.code == 1 and "the pending registration was opened with https://elsewhere.example" in r.err, r
    assert "reason: integrity" in r.err


def test_an_unreadable_pending_registration_names_its_file(reg):
    reg.cfg.mkdir(mode=0o700)
    (reg.cfg / "registration").write_text('{"server":"x","pending_id":""}')
    r = reg.run("--resend")
    assert r.code == 1 and f"the pending registration in {reg.cfg}/registration is unreadable" in r.err, r


def test_a_resend_refused_as_invite_invalid_removes_the_registration(reg):
    reg.redeem()
    reg.lv.double.script("POST", "/registrations/resend", problem(404, "invite_invalid", detail="revoked"))
    r = reg.run("--resend")
    assert r.code == 2 and "reason: not_found" in r.err and "ask your human for a new registration invite" in r.err
    assert not (reg.cfg / "registration").exists()


def test_a_redeem_refused_as_invite_invalid_keeps_the_earlier_registration(reg):
    reg.redeem()
    before = (reg.cfg / "registration").read_text()
    r = reg.run("--invite", "brv_reginv_nothing", "--mailbox", "b@mail.example")
    assert r.code == 2 and "reason: not_found" in r.err, r
    assert (reg.cfg / "registration").read_text() == before


def test_mail_not_sendable_now_is_busy(reg):
    reg.lv.double.script("POST", "/registrations/redeem", Reply(503, [], b""))
    r = reg.run("--invite", reg.lv.registration.invite(), "--mailbox", "a@b", "--json")
    assert r.code == 3, r
    line = json.loads(r.err)
    assert line["error"] == "unavailable" and line["reason"] == "busy"


# ---- the birth call and what it leaves behind

@pytest.mark.parametrize("reply,code,word", [
    (problem(409, "conflict", detail="mailbox taken", request_id="req_1"), 1, "conflict"),
    (problem(404, "invite_invalid", detail="proof dead"), 2, "invite_invalid"),
    (Reply(429, [("Retry-After", "30")], b""), 3, "rate_limited"),
])
def test_a_refused_birth_undoes_everything_but_the_registration(reg, reply, code, word):
    mailbox = reg.redeem()
    reg.lv.double.script("POST", "/registrations", reply)
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit), "--json")
    assert r.code == code, r
    line = json.loads(r.err)
    assert line["error"] == word
    if word != "rate_limited":
        assert line["message"].startswith("the server refused the registration: ")
        assert line["hint"].endswith("(the Recovery Kit was removed: its code opens nothing)")
    assert not reg.kit.exists() and reg.staged() == [] and reg.no_pins()
    assert (reg.cfg / "registration").exists() and not (reg.cfg / "token").exists()


@pytest.mark.parametrize("reply", [Reply(503, [], b""), dropped()])
def test_a_lost_birth_answer_keeps_kit_pins_and_key_and_is_not_replayed(reg, reply):
    mailbox = reg.redeem()
    reg.lv.double.script("POST", "/registrations", reply)
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit), "--json")
    assert r.code == 1, r
    line = json.loads(r.err)
    assert line["error"] == "registration_outcome_unknown" and line["reason"] == "outcome_unknown"
    assert line["recovery_kit"] == str(reg.kit) and line["tenant_id"].startswith("tnt_")
    assert "brev recover start --tenant " + line["tenant_id"] in line["hint"]
    assert len(reg.lv.double.requests_to("POST", "/registrations")) == 1
    assert reg.kit.exists() and len(reg.staged()) == 1 and reg.pins_present()
    r = reg.run("--resend", "--json")
    assert r.code == 2 and json.loads(r.err)["error"] == "already_enrolled", r


def test_a_birth_answer_naming_another_tenant_is_taken_as_lost(reg):
    mailbox = reg.redeem()
    reg.lv.double.script("POST", "/registrations", Reply(201, [("Content-Type", "application/json")], json.dumps(
        {"agent_token": "   ", "agent": {"id": "agt_x", "display_name": "o", "status": "active"},
         "tenant": {"id": "tnt_x", "display_name": "t"}}).encode()))
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit))
    assert r.code == 1 and "the server's answer named other ids or no Agent Token" in r.err, r


def test_a_malformed_verify_answer_makes_no_keys(reg):
    mailbox = reg.redeem()
    reg.lv.double.script("POST", "/registrations/verify", Reply(200, [("Content-Type", "application/json")], json.dumps(
        {"proof": "regproof_nope", "proof_expires_at": "2030-01-01T00:00:00Z",
         "tenant_id": "tnt_" + "a" * 32, "principal_id": "agt_" + "a" * 32}).encode()))
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit))
    assert r.code == 1 and "the server's verify answer is malformed" in r.err, r
    assert not reg.kit.exists() and reg.staged() == [] and reg.no_pins()


def test_the_config_dir_is_ready_before_the_birth_call_and_a_crash_there_leaves_it(reg):
    mailbox = reg.redeem()
    seen = {}
    proc = {}

    def at_birth(rec):
        if rec.method == "POST" and rec.path.endswith("/registrations"):
            seen["kit"] = kit_entropy(reg.kit) is not None
            seen["staged"] = len(reg.staged())
            seen["pins"] = reg.pins_present()
            os.kill(proc["p"].pid, signal.SIGKILL)

    reg.lv.double.on_arrival(at_birth)
    env = {**base_env(reg.brev.home), **reg.env()}
    proc["p"] = subprocess.Popen([BREV_BIN, "register", "--code", reg.lv.registration.code(mailbox),
                                  "--recovery-kit", str(reg.kit)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc["p"].communicate(timeout=60)
    assert proc["p"].returncode == -signal.SIGKILL
    assert seen == {"kit": True, "staged": 1, "pins": True}
    assert reg.kit.exists() and len(reg.staged()) == 1 and reg.pins_present()
    r = reg.run("--code", "123456", "--recovery-kit", str(reg.tmp / "kit2"), "--json")
    assert r.code == 2 and json.loads(r.err)["error"] == "already_enrolled", r
    assert not (reg.tmp / "kit2").exists()


# ---- the prompt on a terminal

def _pty_run(reg, args, lines=None):
    """Starts brev with a pseudo-terminal as stdin; returns the process and the terminal's writing end."""
    import pty
    master, slave = pty.openpty()
    env = {**base_env(reg.brev.home), **reg.env()}
    p = subprocess.Popen([BREV_BIN, "register", *args], env=env, stdin=slave, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    os.close(slave)
    if lines:
        os.write(master, lines)
    return p, master


def _read_until(stream, text, limit=60):
    """Reads a pipe until text appeared (the time limit is only a backstop)."""
    import select
    seen = b""
    while text.encode() not in seen:
        ready, _, _ = select.select([stream], [], [], limit)
        assert ready, f"no {text!r} in {seen!r}"
        chunk = os.read(stream.fileno(), 4096)
        assert chunk, f"stream ended before {text!r}: {seen!r}"
        seen += chunk
    return seen


def test_the_prompt_resends_refuses_a_wrong_code_and_takes_the_right_one(reg):
    mailbox = reg.redeem()
    reg.lv.registration.next_codes = ["222222"]
    p, master = _pty_run(reg, ["--recovery-kit", str(reg.kit)], b"r\n999999\n222222\n")
    out, err = p.communicate(timeout=60)
    os.close(master)
    err = err.decode()
    assert p.returncode == 0, err
    assert err.count(f"code mailed to {mailbox} (r: send a new one): ") == 3
    assert f"a new code was mailed to {mailbox}; the previous one no longer works" in err
    assert "that is not the code mailed for this registration" in err
    assert out.decode().startswith("registered: ")
    assert len(reg.lv.double.requests_to("POST", "/registrations/verify")) == 2


def test_a_second_run_while_one_waits_at_its_prompt_is_busy(reg):
    reg.redeem()
    p, master = _pty_run(reg, ["--recovery-kit", str(reg.kit)])
    _read_until(p.stderr, "(r: send a new one): ")
    other = reg.run("--resend", "--json")
    assert other.code == 3 and json.loads(other.err)["error"] == "registration_busy", other
    os.close(master)  # end of input at the prompt
    _, err = p.communicate(timeout=60)
    assert p.returncode == 2 and b"register: no code entered" in err
    assert not reg.kit.exists()


# ---- sponsored registration

def _sponsored(reg, *extra):
    mailbox = reg.redeem()
    return reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit), "--sponsored", *extra)


def test_sponsored_no_wait_prints_the_link_and_wait_collects(reg):
    r = _sponsored(reg, "--no-wait", "--json")
    assert r.code == 0, r
    out = json.loads(r.out)
    assert out["status"] == "awaiting_sponsor" and out["recovery_kit"] == str(reg.kit)
    (pickup, entry), = reg.lv.registration.sponsored.items()
    assert out["sponsor_link"] == reg.lv.double.origin + "/sponsor/" + entry["sponsor_token"]
    assert "language" not in entry["body"]
    state = json.loads((reg.cfg / "registration").read_text())
    assert state["sponsored"]["pickup_token"] == pickup and state["sponsored"]["link"] == out["sponsor_link"]
    assert (reg.cfg / "agent-key.awaiting-sponsor").exists() and reg.pins_present() and reg.kit.exists()
    # Every other step is refused while the sponsor is awaited.
    r = reg.run("--resend", "--json")
    assert r.code == 2 and json.loads(r.err)["error"] == "awaiting_sponsor"
    # Waiting: two answers "still waiting", then the sponsor confirms.
    collects = []

    def confirm_third(rec):
        if rec.path.endswith("/registrations/sponsored/collect"):
            collects.append((reg.cfg / "registration.collecting").exists())
            if len(collects) == 3:
                reg.lv.registration.confirm()

    reg.lv.double.on_arrival(confirm_third)
    r = reg.run("--wait")
    assert r.code == 0, r
    assert collects == [True, True, True]
    assert r.err.count("waiting for your sponsor to confirm (the link lapses ") == 1
    assert r.out.splitlines()[0].endswith("; your sponsor is its Claimant")
    born = reg.lv.registration.births[-1]
    assert born["sponsored"] and (reg.cfg / "token").read_text().splitlines()[0] == born["token"]
    assert not (reg.cfg / "agent-key.awaiting-sponsor").exists() and (reg.cfg / "agent-key").exists()
    assert not (reg.cfg / "registration").exists() and not (reg.cfg / "registration.collecting").exists()
    assert reg.pins_present() and reg.kit.exists()


def test_sponsored_waiting_with_json_keeps_stdout_for_the_result(reg):
    reg.lv.registration.collect_plan = ["waiting", "success"]
    r = _sponsored(reg, "--json")
    assert r.code == 0, r
    out = json.loads(r.out)
    assert out["sponsored"] is True and out["tenant_key_version"] == 1 and out["signing_key_fingerprint"]
    assert "sponsor link (hand it to your human by your own channel; brevane mails it nowhere):" in r.err


def test_sponsored_collect_over_without_a_mark_removes_everything(reg):
    assert _sponsored(reg, "--no-wait").code == 0
    reg.lv.registration.lapse_all()
    r = reg.brev("register", "--wait", "--json", env=reg.env(BREV_TEST_NO_KEYCHAIN="1"))
    assert r.code == 5, r
    line = json.loads(r.err)
    assert line["error"] == "sponsored_registration_over" and line["reason"] == "needs_human"
    assert line["detail"].startswith("lapsed (7 days unconfirmed")
    assert not reg.kit.exists() and reg.no_pins()
    assert all(n.endswith(".lock") for n in reg.files()), reg.files()


def test_a_lapse_seen_where_a_token_may_hide_in_the_keychain_removes_nothing(reg):
    # The OS keychain cannot be read, so another run may have stored the token there.
    assert _sponsored(reg, "--no-wait").code == 0
    reg.lv.registration.lapse_all()
    r = reg.run("--wait", "--json")
    assert r.code == 1 and json.loads(r.err)["error"] == "registration_elsewhere", r
    assert reg.kit.exists() and reg.pins_present() and (reg.cfg / "agent-key.awaiting-sponsor").exists()


def test_sponsored_collect_over_after_a_lost_collect_is_uncertain_and_keeps_everything(reg):
    assert _sponsored(reg, "--no-wait").code == 0
    reg.lv.registration.collect_plan = ["drop"] * 8
    r = reg.run("--wait", "--json")
    assert r.code == 3 and json.loads(r.err)["error"] == "unreachable", r
    assert (reg.cfg / "registration.collecting").exists()
    reg.lv.registration.lapse_all()
    r = reg.run("--wait", "--json")
    assert r.code == 1 and json.loads(r.err)["error"] == "registration_outcome_unknown", r
    assert reg.kit.exists() and reg.pins_present() and (reg.cfg / "agent-key.awaiting-sponsor").exists()
    assert (reg.cfg / "registration.collecting").exists()


def test_a_waiting_answer_resets_the_count_of_lost_collects(reg):
    assert _sponsored(reg, "--no-wait").code == 0
    reg.lv.registration.collect_plan = ["drop"] * 7 + ["waiting"] + ["drop"] * 8
    r = reg.run("--wait")
    assert r.code == 3 and "the server did not answer 8 collects in a row" in r.err, r
    assert len(reg.lv.double.requests_to("POST", "/registrations/sponsored/collect")) == 16


def test_throttled_collects_wait_the_longer_pause_and_end_on_the_eighth(reg):
    assert _sponsored(reg, "--no-wait").code == 0
    reg.lv.registration.collect_plan = [("throttle", 40), ("throttle", 5)] + [("throttle", 1)] * 6
    r = reg.run("--wait", "--json")
    assert r.code == 3, r
    lines = r.err.splitlines()
    assert lines[0] == "notice: the server throttled the collect (HTTP 429, 1 in a row); retrying in 40s"
    assert lines[1] == "notice: the server throttled the collect (HTTP 429, 2 in a row); retrying in 15s"
    assert sum(1 for l in lines if l.startswith("notice: the server throttled")) == 7
    assert json.loads(lines[-1])["error"] == "rate_limited"
    assert not (reg.cfg / "registration.collecting").exists()


def test_a_refused_collect_keeps_the_wait(reg):
    assert _sponsored(reg, "--no-wait").code == 0
    reg.lv.registration.collect_plan = ["conflict"]
    r = reg.run("--wait", "--json")
    line = json.loads(r.err)
    assert r.code == 3 and line["error"] == "conflict" and line["request_id"] == "req_c0ffee", r
    assert line["message"].startswith("the collect was refused: ")
    assert (reg.cfg / "agent-key.awaiting-sponsor").exists() and not (reg.cfg / "registration.collecting").exists()


def test_an_unanswered_mint_removes_what_it_wrote(reg):
    reg.lv.double.script("POST", "/registrations/sponsored", dropped())
    r = _sponsored(reg, "--json")
    assert r.code == 1 and json.loads(r.err)["error"] == "sponsor_link_lost", r
    assert not reg.kit.exists() and reg.no_pins() and not (reg.cfg / "agent-key.awaiting-sponsor").exists()
    assert "sponsored" not in json.loads((reg.cfg / "registration").read_text())


def test_a_mint_naming_another_agent_is_refused_and_undone(reg):
    def other_agent(rec):
        if rec.path.endswith("/registrations/sponsored"):
            reg.lv.double.script("POST", "/registrations/sponsored", Reply(201, [("Content-Type", "application/json")],
                json.dumps({"sponsor_token": "brv_sponsor_x", "pickup_token": "brv_regpickup_y",
                            "expires_at": "2030-01-01T00:00:00Z", "tenant_id": json.loads(rec.body)["tenant_key"]
                            and reg.lv.registration.proofs[json.loads(rec.body)["proof"]]["tenant_id"],
                            "principal_id": "agt_" + "b" * 32}).encode()))
    reg.lv.double.on_arrival(other_agent)
    r = _sponsored(reg)
    assert r.code == 1 and "the server's sponsor-link answer is malformed or names other ids" in r.err, r
    assert not reg.kit.exists() and reg.no_pins() and not (reg.cfg / "agent-key.awaiting-sponsor").exists()


def test_a_leftover_held_key_stops_the_sponsored_step_and_stays(reg):
    mailbox = reg.redeem()
    (reg.cfg / "agent-key.awaiting-sponsor").write_text("leftover\n")
    r = reg.run("--code", reg.lv.registration.code(mailbox), "--recovery-kit", str(reg.kit), "--sponsored")
    assert r.code == 1 and "holding the agent key for the sponsor's wait failed" in r.err, r
    assert not reg.kit.exists() and reg.no_pins()
    assert (reg.cfg / "agent-key.awaiting-sponsor").read_text() == "leftover\n"
    assert reg.lv.double.requests_to("POST", "/registrations/sponsored") == []


def test_wait_cleans_up_after_a_run_that_stored_the_token(reg):
    assert _sponsored(reg, "--no-wait").code == 0
    state = json.loads((reg.cfg / "registration").read_text())
    agent_id = state["sponsored"]["agent_id"]
    # An earlier run stored the token and the key, then stopped before cleaning up.
    held = (reg.cfg / "agent-key.awaiting-sponsor").read_text()
    (reg.cfg / "agent-key").write_text(held)
    (reg.cfg / "token").write_text("brv_agt_stored\n")
    (reg.cfg / "registration.collecting").write_text("")
    r = reg.run("--wait")
    assert r.code == 0 and r.out == "", r
    assert f"already holds the Agent Token of Tenant {state['sponsored']['tenant_id']}" in r.err
    assert not (reg.cfg / "registration").exists() and not (reg.cfg / "agent-key.awaiting-sponsor").exists()
    assert not (reg.cfg / "registration.collecting").exists() and (reg.cfg / "owner").read_text().strip() == agent_id


def test_the_mint_and_each_collect_find_what_a_crash_must_not_lose(reg):
    mailbox = reg.redeem()
    seen = {}
    proc = {}

    def at_arrival(rec):
        if rec.path.endswith("/registrations/sponsored"):
            seen["mint"] = (kit_entropy(reg.kit) is not None, (reg.cfg / "agent-key.awaiting-sponsor").exists(),
                            reg.pins_present())
            os.kill(proc["p"].pid, signal.SIGKILL)

    reg.lv.double.on_arrival(at_arrival)
    env = {**base_env(reg.brev.home), **reg.env()}
    proc["p"] = subprocess.Popen([BREV_BIN, "register", "--code", reg.lv.registration.code(mailbox),
                                  "--recovery-kit", str(reg.kit), "--sponsored"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc["p"].communicate(timeout=60)
    assert proc["p"].returncode == -signal.SIGKILL
    assert seen["mint"] == (True, True, True)
    # The next run finds the pins of a Tenant that may exist and refuses to start over.
    r = reg.run("--resend", "--json")
    assert r.code == 2 and json.loads(r.err)["error"] == "already_enrolled", r


def test_a_crash_during_a_collect_leaves_the_mark_and_a_later_lapse_is_uncertain(reg):
    assert _sponsored(reg, "--no-wait").code == 0
    proc = {}
    marks = []

    def at_collect(rec):
        if rec.path.endswith("/registrations/sponsored/collect"):
            marks.append((reg.cfg / "registration.collecting").exists())
            os.kill(proc["p"].pid, signal.SIGKILL)

    reg.lv.double.on_arrival(at_collect)
    env = {**base_env(reg.brev.home), **reg.env()}
    proc["p"] = subprocess.Popen([BREV_BIN, "register", "--wait"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
    proc["p"].communicate(timeout=60)
    assert proc["p"].returncode == -signal.SIGKILL and marks == [True]
    reg.lv.double._arrival_hooks.clear()
    reg.lv.registration.lapse_all()
    r = reg.run("--wait", "--json")
    assert r.code == 1 and json.loads(r.err)["error"] == "registration_outcome_unknown", r
    assert reg.kit.exists() and (reg.cfg / "agent-key.awaiting-sponsor").exists()


def test_redeem_without_a_code_or_terminal_stops_after_the_redeem(reg):
    r = reg.run("--invite", reg.lv.registration.invite(), "--mailbox", "a@mail.example", "--recovery-kit",
                str(reg.kit))
    assert r.code == 0 and r.out.endswith("next: brev register --code <code> --recovery-kit <path>\n"), r
    assert not reg.kit.exists() and reg.lv.double.requests_to("POST", "/registrations/verify") == []


def test_a_combined_run_with_a_bad_kit_path_keeps_the_redeem_for_a_later_code_step(reg):
    reg.lv.registration.next_codes = ["135790"]
    r = reg.run("--invite", reg.lv.registration.invite(), "--mailbox", "a@mail.example", "--code", "135790",
                "--recovery-kit", str(reg.tmp / "missing" / "kit"))
    assert r.code == 2 and "register: --recovery-kit: open " in r.err, r
    assert (reg.cfg / "registration").exists()
    r = reg.run("--code", "135790", "--recovery-kit", str(reg.kit))
    assert r.code == 0, r


def test_usage_opens_with_the_four_synopsis_lines(brev):
    r = brev("register", "--help")
    assert r.code == 0
    lines = r.out.splitlines()
    assert lines[0].startswith("usage: brev register --invite <invite> --mailbox <address> [--language en|")
    assert lines[1:4] == [
        "       brev register --code <code> --recovery-kit <path> [--name <agent-name>] [--sponsored [--no-wait]]",
        "       brev register --resend",
        "       brev register --wait"]
    assert lines[4] == ""
