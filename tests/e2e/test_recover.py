"""brev recover end to end: a fresh config dir recovers the local vault's Tenant through the Claimant's mailbox,
with the Backup Code (from the Recovery Kit or stdin) and without it; the double checks every filed request with
what is on disk, and the completion makes this config dir the owner machine."""
import base64
import datetime
import json
import os
import signal
import subprocess

import pytest

from agentmachine import Machine, origin_of
from brevdouble.backupcode import parse_backup_code
from brevdouble.keywrap import public_key_for
from conftest import BREV_BIN

PINS = ["tenant", "agent", "server", "signing-key", "owner"]


class Fresh:
    """A fresh machine recovering the local vault's Tenant into a config dir of its own."""

    def __init__(self, brev, lv, tmp_path):
        self.brev, self.lv, self.tmp = brev, lv, tmp_path
        self.cfg = tmp_path / "fresh"
        self.kit = tmp_path / "old-kit.txt"
        self.kit.write_text(f"Tenant: {lv.vault.tenant.id}\n  Backup Code: {lv.vault.tenant.backup_code}\n")
        self.new_kit = tmp_path / "new-kit.txt"
        lv.recovery.config_dir = str(self.cfg)
        self.tenant = lv.vault.tenant.id

    def env(self, **extra):
        e = {"BREVANE_CONFIG_DIR": str(self.cfg), "BREVANE_SERVER": self.lv.url, "BREV_TEST_FAST_CLOCK": "1"}
        e.update(extra)
        return e

    def run(self, *args, stdin=b"", **env):
        return self.brev("recover", *args, env=self.env(**env), stdin=stdin)

    def start(self):
        r = self.run("start", "--tenant", self.tenant)
        assert r.code == 0, r
        return self.lv.recovery.code()

    def request(self, *carrier, stdin=b""):
        code = self.start()
        return self.run("request", "--code", code, *carrier, stdin=stdin)

    def state(self):
        path = self.cfg / "recovery.json"
        return json.loads(path.read_text()) if path.exists() else None

    def held(self):
        return (self.cfg / "agent-key.awaiting-recovery").exists()

    def files(self):
        return sorted(os.listdir(self.cfg)) if self.cfg.exists() else []


@pytest.fixture
def fresh(brev, local_vault, tmp_path):
    return Fresh(brev, local_vault, tmp_path)


# ---- the frame

@pytest.mark.parametrize("args,message", [
    ([], "recover: say what to do: start, request, status, complete or cancel"),
    (["--json"], 'recover: unknown subcommand "--json"'),
    (["start", "--wait", "5"], "recover start: --wait does not belong here"),
    (["start", "--wait", "-1"], "recover: --timeout must be positive, and --wait at most 36 hours"),
    (["complete", "--wait", "129601"], "recover: --timeout must be positive, and --wait at most 36 hours"),
    (["status", "extra"], 'recover status: unexpected argument "extra"'),
    (["cancel", "--code", "1"], "recover cancel: --code does not belong here"),
    (["start", "--tenant", "tnt_" + "A" * 32], "recover start: --tenant must be the Tenant's id (tnt_…)"),
    (["start", "--tenant", "tnt_" + "a" * 31], "recover start: --tenant must be the Tenant's id (tnt_…)"),
    (["start", "--tenant", "tnt_" + "a" * 31 + "0"], "recover start: --tenant must be the Tenant's id (tnt_…)"),
    (["start", "--tenant", "tnt_" + "a" * 32, "--language", "EN"], "recover start: --language must be "),
    (["request"], "recover request: --code is required (the six digits mailed to the Claimant)"),
    (["request", "--code", "1"], "recover request: say how the data comes across"),
    (["request", "--code", "1", "--recovery-kit", "k", "--backup-code", "-"],
     "recover request: say how the data comes across"),
    (["request", "--code", "1", "--recovery-kit", "k", "--without-backup-code"],
     "recover request: say how the data comes across"),
    (["request", "--code", "1", "--without-backup-code"], "recover request: --without-backup-code needs --new-recovery-kit"),
    (["request", "--code", "1", "--recovery-kit", "k", "--new-recovery-kit", "n"],
     "recover request: --new-recovery-kit belongs to --without-backup-code"),
    (["request", "--code", "1", "--recovery-kit", "k", "--name", "  "], "recover request: --name must not be blank"),
    (["request", "--code", "1", "--backup-code", "BV1-AAAA"], "recover request: --backup-code takes @<file> or -"),
])
def test_usage_refusals_exit_2_before_any_request(fresh, args, message):
    r = fresh.run(*args)
    assert r.code == 2, r
    assert message in r.err
    assert fresh.lv.requests == []


def test_wait_of_36_hours_is_accepted(fresh):
    r = fresh.run("complete", "--wait", "129600")
    assert r.code == 2 and "no_recovery_filed" in fresh.run("complete", "--json").err, r


# ---- start

def test_start_asks_in_english_and_keeps_the_asked_state(fresh):
    r = fresh.run("start", "--tenant", f"  {fresh.tenant} ")
    assert r.code == 0, r
    assert f"asked: if Tenant {fresh.tenant} can be recovered, a six-digit code was mailed to its Claimant (valid 15 " \
           "minutes)." in r.out
    assert fresh.lv.double.requests_to("POST", "/recoveries")[0].json() == {"tenant_id": fresh.tenant, "language": "en"}
    state = fresh.state()
    assert state["language"] == "en" and state["tenant_id"] == fresh.tenant and "filed" not in state
    assert state["server"] == origin_of(fresh.lv.url)


def test_start_refuses_a_config_dir_of_another_tenant(fresh):
    fresh.cfg.mkdir(mode=0o700)
    (fresh.cfg / "tenant").write_text("tnt_" + "b" * 32 + "\n")
    r = fresh.run("start", "--tenant", fresh.tenant, "--json")
    assert r.code == 2, r
    assert json.loads(r.err)["error"] == "wrong_config_dir"
    assert fresh.lv.requests == []


# ---- request and complete

def test_recovery_with_the_kit_makes_this_config_dir_the_owner_machine(fresh):
    deliveries = fresh.cfg / "deliveries"
    r = fresh.request("--recovery-kit", str(fresh.kit), "--name", "phoenix")
    assert r.code == 0, r
    assert r.out.startswith("filed: recovery ")
    filed = fresh.state()["filed"]
    assert filed["key_mode"] == "backup_code" and filed["tenant_key_version"] == 1
    assert fresh.held()
    body = fresh.lv.recovery.filed[0]
    assert body["display_name"] == "phoenix" and body["tenant_key_version"] == 1
    assert fresh.lv.recovery.refusals == []
    deliveries.mkdir()
    (deliveries / "stale.txt").write_text("old value")
    (deliveries / "stale.txt.meta.json").write_text(json.dumps(
        {"path": str(deliveries / "stale.txt"), "expires_at": "2099-01-01T00:00:00Z"}))
    r = fresh.run("complete", "--json")
    assert r.code == 0, r
    doc = json.loads(r.out)
    assert doc["status"] == "recovered" and doc["key_mode"] == "backup_code"
    assert all((fresh.cfg / p).exists() for p in PINS)
    assert (fresh.cfg / "owner").read_text().strip() == filed["agent_id"]
    assert (fresh.cfg / "agent").read_text().strip() == filed["agent_id"]
    assert fresh.state() is None and not fresh.held()
    assert not (deliveries / "stale.txt").exists()
    key = base64.b64decode((fresh.cfg / "agent-key").read_text().strip())
    assert base64.b64encode(public_key_for(key)).decode() == filed["public_key"]


def test_recovery_with_the_backup_code_on_stdin_after_the_code(fresh):
    code = fresh.start()
    stdin = f"{code}\n{fresh.lv.vault.tenant.backup_code}\n".encode()
    r = fresh.run("request", "--code", "-", "--backup-code", "-", stdin=stdin)
    assert r.code == 0, r
    assert "display_name" not in fresh.lv.recovery.filed[0]


def test_recovery_without_the_backup_code_writes_a_new_kit_first(fresh):
    fresh.lv.recovery.filed_kit = str(fresh.new_kit)
    r = fresh.request("--without-backup-code", "--new-recovery-kit", str(fresh.new_kit), "--json")
    assert r.code == 0, r
    doc = json.loads(r.out)
    assert doc["key_mode"] == "fresh_key" and doc["tenant_key_version"] == 2
    assert doc["recovery_kit"] == str(fresh.new_kit)
    assert oct(fresh.new_kit.stat().st_mode & 0o777) == "0o600"
    assert fresh.lv.recovery.filed[0]["tenant_key"]["key_version"] == 2
    r = fresh.run("complete")
    assert r.code == 0, r
    assert "no Backup Code was used: the existing Secrets are locked to a lost key" in r.out
    pin = (fresh.cfg / "signing-key").read_text().split()
    assert pin[2] == "2"


def test_a_wrong_backup_code_spends_the_code_and_leaves_nothing(fresh):
    from brevdouble.backupcode import new_backup_code
    other, _ = new_backup_code()
    fresh.kit.write_text(other + "\n")
    r = fresh.request("--recovery-kit", str(fresh.kit), "--json")
    assert r.code == 2, r
    assert json.loads(r.err)["error"] == "backup_code_wrong"
    assert not fresh.held() and fresh.lv.recovery.filed == []


def test_a_kit_that_is_a_fifo_is_refused_without_hanging(fresh):
    fifo = fresh.tmp / "kit.fifo"
    os.mkfifo(fifo)
    r = fresh.request("--recovery-kit", str(fifo))
    assert r.code == 2, r
    assert "recover request: --recovery-kit: " in r.err
    big = fresh.tmp / "big.txt"
    big.write_bytes(b"x" * (64 * 1024 + 1))
    r = fresh.run("request", "--code", "123456", "--recovery-kit", str(big))
    assert r.code == 2, r
    assert "recover request: --recovery-kit: " in r.err


def test_a_new_kit_path_that_exists_fails_before_the_code_is_spent(fresh):
    fresh.new_kit.write_text("keep me")
    r = fresh.request("--without-backup-code", "--new-recovery-kit", str(fresh.new_kit))
    assert r.code == 2, r
    assert fresh.new_kit.read_text() == "keep me"
    assert fresh.lv.double.requests_to("POST", "/recoveries/verify") == []


def test_a_refused_filing_leaves_no_held_key_and_no_new_kit(fresh):
    fresh.lv.recovery.plans["request"] = [("problem", 409, "conflict", "the Tenant's keys moved")]
    r = fresh.request("--without-backup-code", "--new-recovery-kit", str(fresh.new_kit), "--json")
    assert r.code == 3, r
    assert json.loads(r.err)["error"] == "recovery_conflict"
    assert not fresh.held() and not fresh.new_kit.exists()
    assert "filed" not in fresh.state()


def test_an_unanswered_filing_keeps_the_key_and_kit_and_the_next_request_succeeds(fresh):
    fresh.lv.recovery.plans["request"] = ["drop"]
    r = fresh.request("--without-backup-code", "--new-recovery-kit", str(fresh.new_kit), "--json")
    assert r.code == 1, r
    err = json.loads(r.err)
    assert err["error"] == "recovery_outcome_unknown" and err["tenant_id"] == fresh.tenant
    assert f"Keep the Recovery Kit at {fresh.new_kit}" in err["hint"]
    assert fresh.held() and fresh.new_kit.exists() and "filed" not in fresh.state()
    r = fresh.request("--recovery-kit", str(fresh.kit))
    assert r.code == 0, r


def test_a_run_killed_at_the_filing_leaves_the_held_key_and_the_next_request_replaces_it(fresh):
    fresh.lv.recovery.filed_kit = str(fresh.new_kit)
    code = fresh.start()
    seen = {}

    def at_filing(rec):
        if rec.method == "POST" and rec.path.endswith("/recoveries/request") and "pid" in seen:
            seen["held"] = (fresh.cfg / "agent-key.awaiting-recovery").read_text()
            seen["kit"] = parse_backup_code(
                next(line.split(": ", 1)[1] for line in fresh.new_kit.read_text().splitlines()
                     if line.startswith("Backup Code: ")))
            os.kill(seen.pop("pid"), signal.SIGKILL)
    fresh.lv.double.on_arrival(at_filing)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(fresh.tmp), "BREVANE_NO_AUTO_UPDATE": "1",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/brev-test-bus", **fresh.env()}
    proc = subprocess.Popen([BREV_BIN, "recover", "request", "--code", code, "--without-backup-code",
                             "--new-recovery-kit", str(fresh.new_kit)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    seen["pid"] = proc.pid
    proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGKILL
    assert seen["held"] and len(seen["kit"]) == 16
    stale = (fresh.cfg / "agent-key.awaiting-recovery").read_text()
    fresh.lv.recovery.filed_kit = None
    r = fresh.request("--recovery-kit", str(fresh.kit))
    assert r.code == 0, r
    assert (fresh.cfg / "agent-key.awaiting-recovery").read_text() != stale


# ---- complete's refusals and waits

@pytest.mark.parametrize("plan,code,exit_code,kept", [
    (("problem", 409, "conflict", "busy right now", 3), "recovery_conflict", 3, True),
    (("problem", 409, "not_due", "not yet", 3600), "recovery_not_due", 3, True),
    (("problem", 409, "conflict", "cancelled by the owner"), "recovery_over", 2, False),
    (("problem", 410, "gone", "lapsed"), "recovery_over", 2, False),
    ("drop", "recovery_outcome_unknown", 1, True),
])
def test_completion_refusals(fresh, plan, code, exit_code, kept):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    fresh.lv.recovery.plans["complete"] = [plan]
    r = fresh.run("complete", "--json")
    assert r.code == exit_code, r
    assert json.loads(r.err)["error"] == code
    assert (fresh.state() is not None) == kept and fresh.held() == kept
    assert not (fresh.cfg / "owner").exists()


def test_a_short_conflict_with_wait_is_asked_once_more(fresh):
    fresh.lv.recovery.delay = datetime.timedelta(0)
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    fresh.lv.recovery.plans["complete"] = [("problem", 409, "conflict", "busy", 3)] * 2
    r = fresh.run("complete", "--wait", "5", "--json")
    assert r.code == 3, r
    err = json.loads(r.err)
    assert err["error"] == "recovery_conflict" and err["message"].endswith("ask again in 3 s)")
    assert len(fresh.lv.double.requests_to("POST", "/recoveries/complete")) == 2
    fresh.lv.recovery.plans["complete"] = [("problem", 409, "conflict", "busy", 3)]
    r = fresh.run("complete", "--wait", "5")
    assert r.code == 0, r
    assert len(fresh.lv.double.requests_to("POST", "/recoveries/complete")) == 4


def test_complete_with_a_short_wait_gives_up_before_the_request_is_due(fresh):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    r = fresh.run("complete", "--wait", "100", "--json")
    assert r.code == 3, r
    assert json.loads(r.err)["error"] == "recovery_not_due"
    assert fresh.lv.double.requests_to("POST", "/recoveries/complete") == []


def test_complete_with_a_long_wait_sleeps_until_due_then_completes(fresh):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    r = fresh.run("complete", "--wait", "129600")
    assert r.code == 0, r
    assert r.out.startswith('recovered: "owner" (')


def test_complete_on_an_asked_config_dir_is_no_recovery_filed(fresh):
    fresh.start()
    r = fresh.run("complete", "--json")
    assert r.code == 2, r
    assert json.loads(r.err)["error"] == "no_recovery_filed"


def test_a_held_key_that_is_not_the_filed_one_is_refused(fresh):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    other = base64.b64encode(os.urandom(32)).decode()
    (fresh.cfg / "agent-key.awaiting-recovery").write_text(other + "\n")
    r = fresh.run("complete", "--json")
    assert r.code == 1, r
    assert json.loads(r.err)["error"] == "recovery_key_mismatch"
    assert fresh.lv.double.requests_to("POST", "/recoveries/complete") == []


# ---- status and cancel

def test_status_of_an_asked_dir_is_local_and_calls_nothing(fresh):
    fresh.start()
    before = len(fresh.lv.requests)
    r = fresh.run("status")
    assert r.code == 0, r
    assert r.out == f"asked for a code for Tenant {fresh.tenant}; the request is not filed yet: brev recover request " \
                    "--code <code> …\n"
    assert len(fresh.lv.requests) == before


def test_status_of_a_cancelled_request_removes_the_local_state(fresh):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    fresh.lv.recovery.pending()["status"] = "cancelled"
    r = fresh.run("status")
    assert r.code == 0, r
    assert "it is over (cancelled): the local state was removed." in r.out
    assert fresh.state() is None and not fresh.held()


def test_status_of_a_request_the_service_forgot_is_recovery_gone(fresh):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    fresh.lv.recovery.plans["status"] = [("problem", 410, "gone")]
    r = fresh.run("status", "--json")
    assert r.code == 2, r
    assert json.loads(r.err)["error"] == "recovery_gone"
    assert fresh.state() is None


def test_status_against_another_server_is_wrong_server_and_removes_nothing(fresh, http_double):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    r = fresh.run("status", "--json", BREVANE_SERVER=http_double.url)
    assert r.code == 1, r
    assert json.loads(r.err)["error"] == "wrong_server"
    assert fresh.state() is not None


def test_the_live_owner_sees_and_cancels_the_pending_request(brev, fresh, tmp_path):
    assert fresh.request("--recovery-kit", str(fresh.kit)).code == 0
    lv = fresh.lv
    owner = Machine(tmp_path / "o", lv.double, lv.vault)
    (tmp_path / "o").mkdir()
    o = lv.vault.tenant.owner
    owner.agent_id, owner.agent_sk, owner.agent_pk = o.id, o.private_key, o.public_key
    owner.token = lv.new_token(o)
    owner.connect()
    owner.write("owner", o.id + "\n")
    r = brev("recover", "status", env=owner.env())
    assert r.code == 0, r
    assert r.out.startswith("a recovery is pending for this Tenant (")
    r = brev("recover", "cancel", "--json", env=owner.env())
    assert r.code == 0, r
    assert json.loads(r.out) == {"cancelled": True}
    r = brev("recover", "cancel", env=owner.env())
    assert r.code == 2, r
    assert "no recovery is pending for this Tenant" in r.err
    r = brev("recover", "status", env=owner.env())
    assert r.code == 2, r
