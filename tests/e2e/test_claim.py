"""brev claim end to end: the built program on an owner machine against the local vault's claim routes, with
the double playing the human who takes the claim secret from the URL brev printed and stages a key of their own.
The double checks the hand-over independently before the Tenant moves."""
import base64
import json

import pytest

import conftest
from agentmachine import Machine, b64
from brevdouble.vault import OwnerSigner, context_of


class Owner:
    """An owner machine: the Tenant's owner Agent with its token, key, pins and owner mark."""

    def __init__(self, brev, lv, tmp_path):
        self.brev, self.lv = brev, lv
        self.agent = lv.vault.tenant.owner
        self.m = Machine.tenant_owner(tmp_path, lv)

    def run(self, *args, stdin=b""):
        return conftest.run(self.brev, self.m, "claim", *args, stdin=stdin)

    def start(self) -> str:
        r = self.run("start")
        assert r.code == 0, r
        return r.out.splitlines()[1]

    def claim_file(self):
        text = self.m.read("claim.json")
        return None if text is None else json.loads(text)

    def requests(self, method, path="/claim-ticket"):
        return self.lv.double.requests_to(method, path)

    def add_secret(self, name="GitHub", value=b"hunter2"):
        vault = self.lv.vault
        target = vault.add_target(name)
        identity, method = vault.add_method(target, "me", "password")
        vault.write(context_of(target, identity, method), method.secrets["password"], value,
                    OwnerSigner(vault.tenant, vault.tenant.active.version))
        return target


@pytest.fixture
def owner(brev, local_vault, tmp_path):
    return Owner(brev, local_vault, tmp_path)


# ---- the frame

@pytest.mark.parametrize("args,message", [
    ([], "claim: say what to do: start, status, complete or revoke"),
    (["--json"], 'claim: unknown subcommand "--json"'),
    (["frobnicate", "--json"], 'claim: unknown subcommand "frobnicate"'),
    (["start", "extra"], 'claim start: unexpected argument "extra"'),
    (["start", "--wait", "5"], "claim: --timeout must be positive, and --wait (complete only) at most 3600 seconds"),
    (["status", "--wait", "5"], "claim: --timeout must be positive, and --wait (complete only) at most 3600 seconds"),
    (["complete", "--wait", "3601"], "claim: --timeout must be positive, and --wait (complete only) at most 3600 "
                                     "seconds"),
    (["revoke", "--timeout", "-1"], "claim: --timeout must be positive, and --wait (complete only) at most 3600 "
                                    "seconds"),
    (["start", "--token", "tok_literal"], "a literal --token value puts the access token in argv"),
])
def test_usage_refusals_end_with_exit_2_before_any_request(owner, args, message):
    r = owner.run(*args)
    assert r.code == 2, r
    assert message in r.err
    assert "reason: usage" in r.err
    if "--json" in args and args[0] != "start":
        assert not r.err.lstrip().startswith("{")
    assert owner.lv.requests == []


def test_help_prints_the_usage_on_stdout(owner):
    r = owner.run("help")
    assert r.code == 0
    assert r.out.startswith("usage: brev claim <start|status|revoke|complete> [flags]")


def test_wait_0_is_accepted_with_every_verb(owner):
    assert owner.run("status", "--wait", "0").code == 2  # no live ticket: not_found, not a usage failure
    assert "no_claim_ticket" in owner.run("status", "--wait", "0", "--json").err


def test_an_enrolled_agent_is_refused_without_a_request(brev, local_vault, tmp_path):
    m = Machine.on(tmp_path, local_vault).connect()
    m.pin()
    r = brev("claim", "start", env=m.env())
    assert r.code == 1, r
    assert "this machine did not register its Tenant (no owner mark here)" in r.err
    assert "reason: unexpected" in r.err
    assert local_vault.requests == []


# ---- start, status, revoke

def test_start_keeps_the_ticket_id_and_shows_the_ticket_with_the_stored_secret(owner):
    r = owner.run("start")
    assert r.code == 0, r
    lines = r.out.splitlines()
    assert lines[0].startswith("claim URL (give it to your human and to no one else; it expires ")
    assert lines[2] == "when your human has staged their key there, run: brev claim complete --wait 600"
    url = lines[1]
    ticket = owner.lv.claims.ticket
    assert url.startswith(owner.lv.double.origin + "/claim/" + ticket["ticket"] + "#")
    state = owner.claim_file()
    assert state["ticket_id"] == ticket["ticket_id"] != ticket["ticket"]
    fragment = url.split("#", 1)[1]
    assert len(fragment) == 43
    secret = base64.urlsafe_b64decode(fragment + "=")
    assert secret == base64.urlsafe_b64decode(state["secret"] + "=")
    assert oct((owner.m.dir / "claim.json").stat().st_mode & 0o777) == "0o600"


def test_start_json_and_a_second_start_replaces_the_first(owner):
    first = json.loads(owner.run("start", "--json").out)
    second = owner.run("start", "--json")
    assert second.code == 0, second
    doc = json.loads(second.out)
    assert sorted(doc) == ["expires_at", "ticket_id", "url"]
    assert doc["ticket_id"] != first["ticket_id"] == owner.lv.claims.minted[0]["ticket_id"]
    assert owner.claim_file()["ticket_id"] == doc["ticket_id"]
    assert owner.lv.claims.minted[0]["status"] == "replaced"


def test_a_mint_refused_for_the_hour_is_claim_throttled(owner):
    owner.lv.claims.faults["mint"] = [("throttle", 1)] * 3
    r = owner.run("start", "--json")
    assert r.code == 3, r
    assert json.loads(r.err)["error"] == "claim_throttled"
    assert owner.claim_file() is None


def test_failing_to_store_the_secret_revokes_the_ticket_and_shows_no_url(owner):
    owner.m.dir.joinpath("claim.json").mkdir()  # the state file cannot be written
    r = owner.run("start")
    assert r.code == 1, r
    assert r.out == ""
    assert "the claim secret could not be stored (" in r.err
    assert "the ticket was revoked, nothing is claimable" in r.err
    assert len(owner.requests("DELETE")) == 1
    assert owner.lv.claims.ticket is None


def test_when_the_revoke_fails_too_the_message_does_not_claim_it_was_revoked(owner):
    owner.m.dir.joinpath("claim.json").mkdir()
    owner.lv.claims.faults["revoke"] = [("problem", 409, "conflict")]
    r = owner.run("start")
    assert r.code == 1, r
    assert r.out == ""
    assert "was revoked" not in r.err
    assert "nothing is claimable, because the claim URL was never shown" in r.err


@pytest.mark.parametrize("status,sentence", [
    ("open", "your human has not proved their mailbox yet"),
    ("verified", "your human proved their mailbox and is preparing their key"),
    ("credentialed", "your human is waiting for you: brev claim complete"),
    ("weird", ""),
])
def test_status_says_what_the_ticket_waits_for(owner, status, sentence):
    owner.start()
    owner.lv.claims.ticket["status"] = status
    r = owner.run("status")
    assert r.code == 0, r
    assert r.out.startswith(f"claim ticket {owner.lv.claims.ticket['ticket_id']}: {status} ({sentence}); expires ")


def test_status_404_forgets_the_claim_but_not_available_does_not(owner):
    owner.start()
    owner.lv.claims.faults["status"] = [("problem", 404, "not_available")]
    r = owner.run("status")
    assert r.code != 2 and "no_claim_ticket" not in r.err, r
    assert owner.claim_file() is not None
    owner.lv.claims.ticket = None
    r = owner.run("status", "--json")
    assert r.code == 2, r
    assert json.loads(r.err)["error"] == "no_claim_ticket"
    assert owner.claim_file() is None


def test_status_after_a_lost_completion_reconciles_only_for_this_agent_and_tenant(owner):
    owner.start()
    owner.lv.vault.tenant.owner = owner.lv.vault.enrol_agent()  # the Tenant moved on without us hearing of it
    r = owner.run("status")
    assert r.code == 1, r
    assert "a Claim completed whose answer was lost" in r.err
    assert owner.m.read("owner") is None and owner.claim_file() is None


def test_revoke_kills_the_ticket_and_forgets_the_secret(owner):
    owner.start()
    r = owner.run("revoke", "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"revoked": True}
    assert owner.claim_file() is None
    r = owner.run("revoke")
    assert r.code == 2, r
    assert "no Claim ticket was live" in r.err


def test_a_dropped_revoke_keeps_the_claim_state_and_a_later_404_removes_it(owner):
    owner.start()
    owner.lv.claims.faults["revoke"] = ["drop"]
    r = owner.run("revoke")
    assert r.code == 3, r
    assert "the server did not answer the revoke: the Claim ticket, and the claim URL, may still be live" in r.err
    assert "reason: unreachable" in r.err
    assert owner.claim_file() is not None
    owner.lv.claims.ticket = None
    r = owner.run("revoke")
    assert r.code == 2, r
    assert owner.claim_file() is None


def test_a_refused_revoke_keeps_the_secret_and_names_the_service_code(owner):
    owner.start()
    owner.lv.claims.faults["revoke"] = [("problem", 403, "agent_locked", "paused by the human")]
    r = owner.run("revoke", "--json")
    err = json.loads(r.err)
    assert err["error"] == "agent_locked", r
    assert err["detail"].endswith("; the Claim ticket, and the claim URL, may still be live")
    assert err["hint"] == "the secret is kept; run brev claim revoke again once the Agent is usable"
    assert owner.claim_file() is not None


# ---- complete, before the key is opened

def test_complete_without_a_started_claim_is_no_claim_state(owner):
    r = owner.run("complete")
    assert r.code == 2, r
    assert "no Claim ticket was minted from this config dir" in r.err
    assert owner.lv.requests == []


def test_complete_with_wait_0_polls_once_and_asks_the_human(owner):
    owner.start()
    r = owner.run("complete", "--json")
    assert r.code == 5, r
    err = json.loads(r.err)
    assert err["error"] == "claim_not_ready" and err["detail"] == "the Claim ticket is open"
    assert len(owner.requests("GET")) == 1


def test_complete_wait_10_polls_every_3_seconds_until_the_deadline(owner):
    owner.start()
    owner.lv.claims.verify_mailbox()
    r = owner.run("complete", "--wait", "10")
    assert r.code == 5, r
    assert "the Claim ticket is verified" not in r.out
    assert len(owner.requests("GET")) == 5  # at 0, 3, 6, 9 and 12 seconds of the fast clock


def test_credentialed_without_a_human_is_not_ready(owner):
    owner.start()
    owner.lv.claims.ticket["status"] = "credentialed"
    r = owner.run("complete")
    assert r.code == 5, r


@pytest.mark.parametrize("mode,epoch,code,exit_code", [
    ("existing_human", None, "claim_binding_invalid", 1),
    ("existing_human", 0, "claim_binding_invalid", 1),
    ("future_mode", None, "claim_staging_mode_unsupported", 2),
])
def test_staging_modes_this_client_does_not_accept(owner, mode, epoch, code, exit_code):
    url = owner.start()
    owner.lv.claims.stage(url, mode=mode, epoch=epoch)
    r = owner.run("complete", "--json")
    assert r.code == exit_code, r
    assert json.loads(r.err)["error"] == code
    assert owner.requests("GET", "/vault/keys") == []
    assert owner.lv.claims.completions == []


def test_a_ticket_replaced_on_the_service_is_claim_ticket_replaced(owner):
    owner.start()
    state = owner.claim_file()
    owner.start()
    owner.m.write("claim.json", json.dumps(state))
    r = owner.run("complete", "--json")
    assert r.code == 2, r
    assert json.loads(r.err)["error"] == "claim_ticket_replaced"


def test_a_404_while_polling_removes_our_claim_state(owner):
    owner.start()
    owner.lv.claims.faults["status"] = [("problem", 404, "not_found")]
    r = owner.run("complete", "--json")
    assert r.code == 2, r
    assert json.loads(r.err)["error"] == "claim_ticket_gone"
    assert owner.claim_file() is None


def test_a_404_while_polling_leaves_a_newer_claim_state_alone(owner):
    owner.start()
    newer = dict(owner.claim_file(), ticket_id="clm_" + "a" * 32)

    def another_start(rec):
        if rec.method == "GET" and rec.path.endswith("/claim-ticket"):
            owner.m.write("claim.json", json.dumps(newer))
    owner.lv.double.on_arrival(another_start)
    owner.lv.claims.faults["status"] = [("problem", 404, "not_found")]
    r = owner.run("complete")
    assert r.code == 2, r
    assert owner.claim_file()["ticket_id"] == newer["ticket_id"]


# ---- the hand-over

def test_a_claim_completes_and_the_agent_becomes_an_ordinary_agent(owner):
    target = owner.add_secret()
    url = owner.start()
    owner.lv.claims.stage(url)
    r = owner.run("complete", "--wait", "10")
    assert r.code == 0, r
    assert r.out.startswith("claimed: the Tenant belongs to your human now. This Agent holds 1 Write Grant(s)")
    assert owner.lv.claims.refusals == []
    body = owner.lv.claims.completions[0]
    assert [g["target_id"] for g in body["grants"]] == [target.id]
    assert len(body["wraps"]) == 1 and "expected_credential_epoch" not in body
    assert owner.m.read("owner") is None and owner.claim_file() is None
    assert owner.m.read("token") is not None and owner.m.read("signing-key") is not None
    assert owner.lv.vault.tenant.owner.id == owner.lv.claims.human.id
    r = owner.run("status")
    assert r.code == 1 and "no owner mark here" in r.err, r


def test_an_existing_human_with_an_epoch_is_handed_the_tenant_with_it(owner):
    url = owner.start()
    owner.lv.claims.stage(url, mode="existing_human", epoch=7)
    r = owner.run("complete", "--json")
    assert r.code == 0, r
    doc = json.loads(r.out)
    assert doc["grants"] == 0 and doc["status"] == "claimed"
    body = owner.lv.claims.completions[0]
    assert body["expected_credential_epoch"] == 7 and body["grants"] == [] and body["wraps"] == []


@pytest.mark.parametrize("stage,code", [
    ({"substitute": True}, "claim_binding_invalid"),
    ({"other_secret": True}, "claim_binding_invalid"),
    ({"tenant_version": 2}, "claim_binding_invalid"),
])
def test_a_human_key_that_does_not_hold_up_is_refused_and_nothing_is_sent(owner, stage, code):
    owner.add_secret()
    url = owner.start()
    owner.lv.claims.stage(url, **stage)
    r = owner.run("complete", "--json")
    assert r.code == 1, r
    assert json.loads(r.err)["error"] == code
    assert owner.requests("GET", "/claim-ticket/material") == []
    assert owner.requests("POST", "/claim-ticket/complete") == []
    assert owner.m.read("owner") is not None and owner.claim_file() is not None


def test_locked_secrets_stop_the_claim_before_anything_is_sent(owner):
    url = owner.start()
    owner.lv.claims.stage(url)
    owner.lv.claims.locked = 3
    r = owner.run("complete", "--json")
    assert r.code == 5, r
    err = json.loads(r.err)
    assert err["error"] == "claim_locked_secrets" and "3 saved values are locked" in err["message"]
    assert owner.requests("POST", "/claim-ticket/complete") == []


def test_a_lost_completion_keeps_both_files_and_the_next_status_reconciles(owner):
    url = owner.start()
    owner.lv.claims.stage(url)
    owner.lv.claims.faults["complete"] = ["lost"]
    r = owner.run("complete", "--json")
    assert r.code == 1, r
    assert json.loads(r.err)["error"] == "claim_outcome_unknown"
    assert owner.m.read("owner") is not None and owner.claim_file() is not None
    r = owner.run("status")
    assert r.code == 1, r
    assert "a Claim completed whose answer was lost" in r.err
    assert owner.m.read("owner") is None and owner.claim_file() is None
