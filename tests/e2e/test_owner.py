"""Owner mode end to end: an Agent that owns its Tenant opens the Tenant key from the served key plane (held
against its pins), reads Credentials with it without any Ask, and asks the owner operation for one-time
codes. The local vault plays the service; its values are sealed for the Tenant key and signed by the owner
side, so every value the client hands over was opened with the Tenant key it opened itself."""
import datetime
import json
import os
import subprocess

import pytest

from agentmachine import Machine
from conftest import run


def owner_machine(tmp_path, lv) -> Machine:
    """The config dir of the Tenant's owner Agent, as register leaves it: pins, signing pin, owner mark."""
    return Machine.tenant_owner(tmp_path, lv)


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = owner_machine(tmp_path, lv)
    owner = lv.vault.tenant.owner
    lv.asks.add_credential("GitHub", logins={"me": ["password+totp"]})
    lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
    lv.values.set("GitHub", "me", "password", b"hunter2", readers=[owner])
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_abc", readers=[owner])
    return lv, m


def get(brev, m, *args, **env):
    return run(brev, m, "get", *args, **env)


def calls(lv, method, suffix):
    return [r for r in lv.requests if r.method == method and r.path.endswith(suffix)]


def secret_of(lv, name, field_type):
    target = next(t for t in lv.vault.targets.values() if t.name == name)
    for ident in target.identities.values():
        for method in ident.methods.values():
            if field_type in method.secrets:
                return method.secrets[field_type]
    raise KeyError(field_type)


def rfc3339(delta_seconds: int) -> str:
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def test_an_owner_reads_a_password_with_its_tenant_key_and_asks_nobody(brev, setup):
    lv, m = setup
    r = get(brev, m, "Stripe")
    assert r.code == 0, r
    assert r.out == "sk_live_abc\n"
    assert len(calls(lv, "GET", "/vault/keys")) == 1
    assert calls(lv, "POST", "/retrievals") == []
    assert [q.path for q in calls(lv, "POST", "/reveal")] == [
        f"/api/secrets/{secret_of(lv, 'Stripe', 'api-key').id}/versions/1/reveal"]


def test_password_and_totp_reveal_first_and_read_the_code_last(brev, setup):
    lv, m = setup
    r = get(brev, m, "GitHub", "--json")
    assert r.code == 0, r
    fields = json.loads(r.out)["fields"]
    assert fields["password"] == "hunter2"
    assert set(fields["totp"]) == {"code", "expires_in"} and len(fields["totp"]["code"]) == 6
    order = [q.path.rsplit("/", 1)[-1] for q in lv.requests if q.method == "POST"]
    assert order == ["reveal", "totp-code"]
    code = calls(lv, "POST", "/totp-code")[0].json()
    assert code == {"version": 1}  # get asks no minimum validity


def test_an_ssh_key_is_opened_with_its_passphrase_and_handed_over_as_a_file(brev, setup, tmp_path):
    lv, m = setup
    owner = lv.vault.tenant.owner
    key = tmp_path / "id"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "correct horse", "-C", "", "-f", str(key)], check=True)
    lv.asks.add_credential("Deploy", logins={"ci": ["ssh-key"]})
    lv.values.set("Deploy", "ci", "passphrase", b"correct horse", readers=[owner])
    lv.values.set("Deploy", "ci", "ssh-key", key.read_bytes(), readers=[owner])
    r = get(brev, m, "Deploy")
    assert r.code == 0, r
    path = r.out.strip()
    assert os.path.dirname(path) == str(m.dir / "deliveries")
    assert os.stat(path).st_mode & 0o777 == 0o600
    # The handed-over key needs no passphrase any more, and it is the key that was saved.
    derived = subprocess.run(["ssh-keygen", "-y", "-P", "", "-f", path], capture_output=True, check=True).stdout
    assert derived.split()[:2] == (tmp_path / "id.pub").read_bytes().split()[:2]
    assert len(calls(lv, "POST", "/reveal")) == 2


def test_staged_read_whose_only_staged_value_expired_finds_none(brev, setup):
    lv, m = setup
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_next", readers=[lv.vault.tenant.owner])
    sec = secret_of(lv, "Stripe", "api-key")
    lv.owner.node[sec.id] = {"version": 1, "staged_version": 2, "staged_expires_at": rfc3339(-60)}
    r = get(brev, m, "Stripe", "--staged")
    assert r.code == 2, r
    assert "error: Stripe (login ops) holds no staged value\n" in r.err
    assert calls(lv, "POST", "/reveal") == []
    lv.owner.node[sec.id]["staged_expires_at"] = rfc3339(600)
    r = get(brev, m, "Stripe", "--staged")
    assert r.code == 0, r
    assert r.out == "sk_live_next\n"


def test_a_seed_past_its_expiry_reveals_nothing(brev, setup):
    lv, m = setup
    lv.owner.node[secret_of(lv, "GitHub", "totp").id] = {"expires_at": "2026-01-02T03:04:05Z"}
    r = get(brev, m, "GitHub", "--field", "password")
    assert r.code == 5, r
    assert "The one-time code field of GitHub (login me) is past its expiry date." in r.err
    assert "detail: the totp field of GitHub (login me) expired 2026-01-02T03:04:05Z; nothing was handed over" in r.err
    assert "reason: needs_human" in r.err
    assert calls(lv, "POST", "/reveal") == [] and calls(lv, "POST", "/totp-code") == []


@pytest.mark.parametrize("alter, message", [
    (lambda s, v, a: dict(a, version=v + 1), "asked for version 1, the reveal answered version 2"),
    (lambda s, v, a: dict(a, value="hunter2"), "the server answered it in plaintext, which only a totp seed carries"),
    (lambda s, v, a: dict(a, identity_id="idn_" + "x" * 32), "the reveal answered for another login"),
    (lambda s, v, a: dict(a, type="api-key"), "the reveal answered a api-key field"),
    (lambda s, v, a: dict(a, ciphertext=a["ciphertext"][:-8] + "AAAAAAA="), "stage: signature"),
    (lambda s, v, a: dict(a, tenant_key_version=2), "stage: unwrap"),
])
def test_a_reveal_that_does_not_hold_up_hands_nothing_over(brev, setup, alter, message):
    lv, m = setup
    lv.owner.reveal = alter
    r = get(brev, m, "GitHub", "--json")
    assert r.code == 1, r
    assert r.out == ""
    line = json.loads(r.err)
    assert line["error"] == "decrypt_failed" and line["reason"] == "integrity"
    assert message in line["message"]
    assert calls(lv, "POST", "/totp-code") == []


def test_a_key_plane_that_does_not_hold_up_reveals_nothing(brev, setup):
    lv, m = setup
    lv.owner.plane = lambda plane: dict(plane, tenant_id="tnt_" + "o" * 32)
    r = get(brev, m, "Stripe", "--json")
    assert r.code == 1, r
    line = json.loads(r.err)
    assert line["error"] == "decrypt_failed" and line["stage"] == "unwrap"
    assert line["message"] == ("the Tenant key the server serves does not hold up (another Tenant's key plane) — "
                               "nothing was revealed")
    assert calls(lv, "GET", "/targets") == [] and calls(lv, "POST", "/retrievals") == []


def test_a_stale_mark_takes_the_ask_road_silently(brev, setup):
    lv, m = setup
    lv.owner.refuse_plane = "wrong_principal_kind"
    lv.asks.allow(lv.vault.tenant.owner, "Stripe")
    r = get(brev, m, "Stripe")
    assert r.code == 0, r
    assert r.out == "sk_live_abc\n" and r.err == ""
    assert len(calls(lv, "POST", "/retrievals")) == 1
    assert calls(lv, "POST", "/reveal") == []


def test_a_mark_naming_another_agent_never_asks_for_the_key_plane(brev, setup):
    lv, m = setup
    m.write("owner", "agt_" + "b" * 32 + "\n")
    lv.asks.allow(lv.vault.tenant.owner, "Stripe")
    r = get(brev, m, "Stripe")
    assert r.code == 0, r
    assert calls(lv, "GET", "/vault/keys") == []
    assert len(calls(lv, "POST", "/retrievals")) == 1


@pytest.mark.parametrize("args", [["--no-wait"], ["--ask", "rap_123"], ["--field", "totp", "--no-wait"]])
def test_an_owner_refuses_the_ask_flags(brev, setup, args):
    lv, m = setup
    r = get(brev, m, "Stripe", *args)
    assert r.code == 2, r
    assert "error: get: this Agent owns its Account and asks nobody; drop --no-wait and --ask\n" in r.err
    assert calls(lv, "POST", "/reveal") == [] and calls(lv, "POST", "/retrievals") == []


def test_owner_totp_prints_the_code_and_guards_it(brev, setup):
    lv, m = setup
    # Codes at the start of a period: the second read comes while the first code still has long to live.
    lv.owner.clock = lambda: 1_800_000_000 - 1_800_000_000 % 30
    r = get(brev, m, "GitHub", "--field", "totp", "--json")
    assert r.code == 0, r
    fields = json.loads(r.out)["fields"]
    assert len(fields["totp"]["code"]) == 6 and fields["totp"]["expires_in"] > 0
    assert calls(lv, "POST", "/totp-codes") == []
    asked = calls(lv, "POST", "/totp-code")
    assert len(asked) == 1 and asked[0].json() == {"min_validity": 5}
    again = get(brev, m, "GitHub", "--field", "totp")
    assert again.code == 2, again
    assert "reason: already_delivered" in again.err


def test_owner_totp_refuses_a_code_for_another_field(brev, setup):
    lv, m = setup
    lv.owner.code = lambda secret, answer: dict(answer, secret_id="sec_" + "z" * 32)
    r = get(brev, m, "GitHub", "--field", "totp")
    assert r.code == 1, r
    assert r.out == ""
    assert "the code answered for another field, or none" in r.err


def test_owner_totp_of_two_totp_fields_is_ambiguous(brev, setup):
    lv, m = setup
    lv.asks.add_credential("Bank", logins={"me": ["password+totp", "password+totp"]})
    r = get(brev, m, "Bank", "--field", "totp")
    assert r.code == 2, r
    assert "reason: ambiguous" in r.err
    assert calls(lv, "POST", "/totp-code") == []


@pytest.mark.parametrize("name, args, code, message", [
    ("Nope", [], 2, 'error: no Credential is named "Nope" in this Account\n'),
    ("Stripe", ["--login", "dev"], 2, 'error: Stripe has no login named "dev"\n'),
    ("Stripe", ["--field", "password"], 2, "error: Stripe (login ops) has no password field\n"),
    ("Twin", [], 2, "error: Twin has several logins; pick one of:\n  --login a\n  --login b\n"),
    ("Split", [], 2, "error: Split (login me) keeps its fields apart; pick one of:\n"
                     "  --login me --field api-key\n  --login me --field password\n"),
])
def test_owner_picks_refuse_what_they_cannot_choose(brev, setup, name, args, code, message):
    lv, m = setup
    lv.asks.add_credential("Twin", logins={"a": ["password"], "b": ["password"]})
    lv.asks.add_credential("Split", logins={"me": ["api-key", "password"]})
    r = get(brev, m, name, *args)
    assert r.code == code, r
    assert message in r.err, r.err
    assert calls(lv, "POST", "/reveal") == []


def test_a_login_is_found_under_case_folding_and_a_deleted_credential_is_missing(brev, setup):
    lv, m = setup
    r = get(brev, m, "Stripe", "--login", "OPS")
    assert r.code == 0, r
    stripe = next(t for t in lv.vault.targets.values() if t.name == "Stripe")
    lv.owner.node[stripe.id] = {"deleted_at": "2026-01-01T00:00:00Z"}
    r = get(brev, m, "Stripe", "--again")
    assert r.code == 2, r
    assert 'no Credential is named "Stripe" in this Account' in r.err
