"""brev get end to end against the local vault: values sealed by the double open on stdout under the signing
pin, Asks are waited for on the fast clock, integrity failures hand nothing over, one-time codes come from the
service, and the repeat guard refuses a second hand-over before any request."""
import json

import pytest

from agentmachine import Machine
from conftest import run
from brevdouble.vault import CreatedSigner, GrantSigner  # noqa: F401 - signer kinds the vault model offers


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("GitHub", addresses=["github.com"], logins={"me": ["password+totp"]})
    lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
    lv.values.set("GitHub", "me", "password", b"hunter2", readers=[agent])
    lv.values.set("GitHub", "me", "totp", code="123456", expires_in=20)
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_abc", readers=[agent])
    lv.asks.allow(agent, "GitHub")
    lv.asks.allow(agent, "Stripe")
    return lv, m, agent


def get(brev, m, *args, **env):
    return run(brev, m, "get", *args, **env)


def retrievals(lv):
    return [r for r in lv.requests if r.method == "POST" and r.path.endswith("/retrievals")]


def test_a_single_field_is_printed_bare(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Stripe")
    assert r.code == 0, r
    assert r.out == "sk_live_abc\n"
    body = retrievals(lv)[0].json()
    assert body["target"] == "Stripe"
    assert sorted(body["secret_types"]) == sorted(
        ["password", "totp", "api-key", "ssh-key", "pgp-key", "passphrase", "config-file"])


def test_a_login_of_several_fields_prints_one_line_per_field(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "GitHub")
    assert r.code == 0, r
    assert r.out == "password\thunter2\ntotp\t123456\n"


def test_json_holds_every_field(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "GitHub", "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"fields": {"password": "hunter2", "totp": {"code": "123456", "expires_in": 20}}}


def test_field_keeps_one_and_asks_the_service_for_it(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "GitHub", "--field", "password")
    assert r.code == 0, r
    assert r.out == "hunter2\n"
    assert retrievals(lv)[0].json()["field"] == "password"


def test_an_answer_after_a_wait_is_handed_over(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "Stripe", ask=["pending", "pending", "approved"])
    r = get(brev, m, "Stripe", "--reason", "deploy")
    assert r.code == 0, r
    assert r.out == "sk_live_abc\n"
    assert "Ask rap_" in r.err
    calls = retrievals(lv)
    assert calls[0].json()["note"] == "deploy" and "approval_id" not in calls[0].json()
    assert calls[-1].json()["approval_id"].startswith("rap_") and "note" not in calls[-1].json()


def test_no_wait_prints_the_ask_id(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "Stripe", ask=["pending"])
    r = get(brev, m, "Stripe", "--reason", "deploy", "--no-wait")
    assert r.code == 0, r
    assert r.out.startswith("rap_")


def test_a_repeat_is_refused_before_any_request_and_again_passes(brev, setup):
    lv, m, _ = setup
    assert get(brev, m, "Stripe").code == 0
    before = len(lv.requests)
    r = get(brev, m, "stripe ")
    assert r.code == 2, r
    assert "not handed over again: stripe was handed over by `brev get`" in r.err
    assert "reason: already_delivered" in r.err
    assert len(lv.requests) == before
    r = get(brev, m, "Stripe", "--again")
    assert r.code == 0, r


def test_stdout_that_cannot_be_written_records_nothing(brev, setup, tmp_path):
    lv, m, _ = setup
    import subprocess
    from conftest import BREV_BIN
    env = dict(m.env(BREV_TEST_FAST_CLOCK="1"), HOME=str(brev.home), PATH="/usr/bin:/bin",
               DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/brev-test-bus")
    with open("/dev/full", "wb") as full:
        p = subprocess.run([BREV_BIN, "get", "Stripe"], stdout=full, stderr=subprocess.PIPE, env=env, timeout=30)
    assert p.returncode == 1
    assert get(brev, m, "Stripe").code == 0


@pytest.mark.parametrize("alter, stage", [
    (lambda t, e: {k: v for k, v in e.items() if k != "signature"}, "signature"),
    (lambda t, e: dict(e, signature=e["signature"][:-4] + ("AAAA" if e["signature"][-4:] != "AAAA" else "BBBB")),
     "signature"),
    (lambda t, e: dict(e, dek_wrap=e["dek_wrap"][:-8]), "framing"),
    (lambda t, e: dict(e, code="999"), "payload"),
])
def test_integrity_failures_hand_nothing_over(brev, setup, alter, stage):
    lv, m, _ = setup
    lv.values.alter = lambda t, e: alter(t, e) if t == "api-key" else e
    r = get(brev, m, "Stripe", "--json")
    assert r.code == 1, r
    assert r.out == ""
    err = json.loads(r.err.strip().splitlines()[-1])
    assert err["reason"] == "integrity" and err["stage"] == stage


def test_a_wrap_for_another_key_is_an_unwrap_failure(brev, setup, local_vault):
    lv, m, agent = setup
    other = lv.vault.enrol_agent()
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_new", readers=[other])
    lv.values.alter = lambda t, e: e  # served as sealed: this Agent's wrap is missing
    # Serve the other Agent's wrap as if it were ours.
    version = lv.asks.credentials["Stripe"].target
    meth = next(iter(next(iter(version.identities.values())).methods.values()))
    wrap = next(w.blob for w in meth.secrets["api-key"].versions[-1].wraps if w.recipient_key_id == other.id)
    import base64
    lv.values.alter = lambda t, e: dict(e, dek_wrap=base64.b64encode(wrap).decode())
    r = get(brev, m, "Stripe", "--json")
    assert r.code == 1, r
    assert json.loads(r.err.strip().splitlines()[-1])["stage"] == "unwrap"


def test_without_a_pin_values_open_unsigned(brev, setup):
    lv, m, _ = setup
    (m.dir / "signing-key").unlink()
    lv.values.alter = lambda t, e: {k: v for k, v in e.items() if k != "signature"}
    r = get(brev, m, "Stripe")
    assert r.code == 0, r
    assert r.out == "sk_live_abc\n"


def test_a_signer_newer_than_the_pin_is_followed_along_verified_links(brev, setup):
    lv, m, agent = setup
    lv.vault.tenant.rotate()
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_v2", readers=[agent])
    m.serve_signing_keys()
    r = get(brev, m, "Stripe")
    assert r.code == 0, r
    assert r.out == "sk_live_v2\n"
    assert m.read("signing-key").strip() == m.pin_line(2).strip()


def test_the_one_time_code_road(brev, setup):
    lv, m, _ = setup
    # Codes are computed at the start of a period, so the code handed over stays current for a whole
    # period however slowly the second call comes.
    lv.totp.clock = lambda: 1_800_000_000 - 1_800_000_000 % 30
    r = get(brev, m, "GitHub", "--field", "totp")
    assert r.code == 0, r
    assert r.out.strip().isdigit() and len(r.out.strip()) == 6
    calls = [x for x in lv.requests if x.path.endswith("/totp-codes")]
    assert len(calls) == 1 and calls[0].json()["min_validity"] == 5
    again = get(brev, m, "GitHub", "--field", "totp")
    assert again.code == 2, again
    assert "the one-time code for GitHub" in again.err


@pytest.mark.parametrize("args, message", [
    ([], "get: exactly one non-empty <name> argument required"),
    (["  "], "get: exactly one non-empty <name> argument required"),
    (["x", "--field", "Password"], 'get: --field is one of password, totp, api-key, ssh-key, pgp-key, file, got "Password"'),
    (["x", "--field", "totp", "--ttl", "1m"],
     "get: --field totp prints the current code: --staged, --out, --stdout and --ttl do not apply"),
    (["x", "--field", "file", "--stdout"], "get: --stdout is refused for a file field"),
    (["x", "--ttl", "5"], 'get: --ttl "5" is not a duration (use e.g. 15m, 90s, or 0)'),
    (["x", "--ttl", "-1s"], "get: --ttl must not be negative"),
    (["x", "--out", "/tmp/a", "--stdout"], "get: --out and --stdout are mutually exclusive"),
    (["x", "--field", "totp", "--min-validity", "31"], "get: --min-validity must be between 0 and 30 seconds"),
])
def test_usage_refusals_come_before_any_request(brev, setup, args, message):
    lv, m, _ = setup
    r = get(brev, m, *args)
    assert r.code == 2, r
    assert message in r.err
    assert lv.requests == []


def test_staged_hands_over_the_candidate_and_not_the_current_value(brev, setup):
    lv, m, agent = setup
    lv.values.stage("Stripe", "ops", "api-key", b"sk_live_next", readers=[agent])
    r = get(brev, m, "Stripe", "--staged")
    assert (r.code, r.out) == (0, "sk_live_next\n"), r
    assert retrievals(lv)[0].json()["staged"] is True
    r = get(brev, m, "Stripe")
    assert (r.code, r.out) == (0, "sk_live_abc\n"), r


@pytest.mark.parametrize("candidate, stage, sentence", [
    (None, "payload", "refusing live fallback"),
    ({"staged_by": "someone"}, "payload", "refusing live fallback"),
    ({"unsigned": True}, "signature", "carries no signature"),
])
def test_staged_without_a_sound_candidate_hands_nothing_over(brev, setup, candidate, stage, sentence):
    lv, m, agent = setup
    lv.asks.answer_unstaged = True
    if candidate is not None:
        lv.values.stage("Stripe", "ops", "api-key", b"sk_live_next", readers=[agent],
                        staged_by=candidate.get("staged_by"))
        if candidate.get("unsigned"):
            lv.values.alter = lambda t, e: {k: v for k, v in e.items() if k != "signature"}
    r = get(brev, m, "Stripe", "--staged", "--json")
    assert r.code == 1, r
    assert r.out == ""
    err = json.loads(r.err.strip().splitlines()[-1])
    assert err["reason"] == "integrity" and err["stage"] == stage
    assert sentence in err["message"]


def test_an_answer_without_any_field_hands_nothing_over_and_records_nothing(brev, setup):
    lv, m, agent = setup
    # A Credential just saved by the person: the answer names its login but no value reaches this Agent yet.
    lv.asks.add_credential("Fresh", logins={"ops": ["api-key"]})
    lv.asks.allow(agent, "Fresh")
    r = get(brev, m, "Fresh")
    assert r.code == 1, r
    assert r.out == ""
    assert ("refusing the fields of Fresh (login ops): the server answered without any field, so nothing was "
            "handed over") in r.err
    assert r.err.endswith("reason: integrity\n")

    j = get(brev, m, "Fresh", "--json")
    assert j.code == 1 and j.out == "", j
    err = json.loads(j.err.strip().splitlines()[-1])
    assert (err["reason"], err["error"], err["credential"], err["login"]) == ("integrity", "decrypt_failed", "Fresh",
                                                                              "ops")
    # The same failure shape as an answer without the field named with --field.
    lv.values.alter = lambda t, e: None
    named = get(brev, m, "Stripe", "--json", "--field", "api-key")
    assert named.code == 1, named
    assert sorted(json.loads(named.err.strip().splitlines()[-1])) == sorted(err)

    # Nothing was recorded: once the value arrives, a plain get hands it over.
    lv.values.alter = None
    lv.values.set("Fresh", "ops", "api-key", b"sk_fresh", readers=[agent])
    after = get(brev, m, "Fresh")
    assert after.code == 0, after
    assert after.out == "sk_fresh\n"
