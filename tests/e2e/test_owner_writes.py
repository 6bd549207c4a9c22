"""The owner's vault-graph writes end to end: target create in two acts, identity and auth-method creates and
updates, each without a Write Approval, every new version signed with the Tenant key the Agent opened (the
double's verifier accepts the Tenant key's signature only from the owner), and every answer held against what
was asked."""
import json

import pytest

from agentmachine import Machine
from conftest import run
from http_double.server import Reply, problem


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.tenant_owner(tmp_path, lv)
    return lv, m


def requests(lv, method, suffix):
    return [r for r in lv.requests if r.method == method and r.path.endswith(suffix)]


def create_target(brev, m, *extra, stdin=b"s3cret-value"):
    return run(brev, m, "target", "create", "--name", "Deploy", "--identity", "ci", "--type", "password",
               "--matcher", "deploy.example", "--matcher", "ci.example", *extra, stdin=stdin)


def test_target_create_of_an_ssh_key_with_an_empty_passphrase_in_two_acts(brev, setup):
    lv, m = setup
    r = run(brev, m, "target", "create", "--name", "Box", "--identity", "root", "--type", "ssh-key",
            "--generate", "--passphrase", "none", "--json")
    assert r.code == 0, r
    ids = json.loads(r.out)
    for key in ("target_id", "identity_id", "auth_method_id", "passphrase_secret_id", "ssh_key_secret_id"):
        assert key in ids, ids
    assert ids["target_id"].startswith("tgt_") and ids["auth_method_id"].startswith("am_")
    assert lv.owner.created == [{"matchers": [], "name": "Box"}]
    body = requests(lv, "POST", f"/targets/{ids['target_id']}/identities")[0].json()
    assert "approval_id" not in body
    secrets = body["auth_method"]["secrets"]
    assert [s["type"] for s in secrets] == ["passphrase", "ssh-key"]
    assert secrets[0]["empty"] is True and "approval_required" not in secrets[0]
    assert secrets[1]["approval_required"] is False
    for key in ("passphrase_secret_id", "ssh_key_secret_id"):
        (version, got), = lv.secretwrites.stored[ids[key]]
        assert (version, got.signer) == (1, "owner")
    assert lv.secretwrites.stored[ids["passphrase_secret_id"]][0][1].plaintext == b""
    assert requests(lv, "POST", "/write-approvals") == []
    assert requests(lv, "POST", "/write-coverage")[0].json().get("approval_id") is None


FOLLOW_UP = ("brev identity create {tgt} --name ci --type password with the same material on stdin (and the same "
             "--totp-file / --passphrase options); --generate would make new material")


@pytest.mark.parametrize("reply, note, fields", [
    (problem(409, "conflict", "Conflict", "the login exists"),
     "Target {tgt} (Deploy) was created, but its Identity, Auth Method and Secrets were not created. Next: "
     + FOLLOW_UP + " — or brev target delete {tgt}. Nothing was retried.",
     {"target_created": "true"}),
    (Reply(503, [("Content-Type", "text/plain")], b"down"),
     "Target {tgt} (Deploy) was created; its Identity, Auth Method and Secrets may or may not exist. Inspect the "
     "Target first (GET /targets/{tgt} with this Agent's token). Only if they are missing: " + FOLLOW_UP
     + ". Nothing was retried.",
     {"target_created": "true", "identity_outcome": "uncertain"}),
])
def test_a_failed_second_act_names_the_target_and_the_way_on(brev, setup, reply, note, fields):
    lv, m = setup
    lv.double.handle("POST", "/targets/{tgt}/identities", lambda rec, params: reply)
    r = create_target(brev, m, "--json")
    assert r.code != 0, r
    assert r.out == ""
    tgt = lv.owner.created and next(t.id for t in lv.vault.targets.values() if t.name == "Deploy")
    line = json.loads(r.err)
    assert line["target_id"] == tgt
    for k, v in fields.items():
        assert line[k] == v
    human = create_target(brev, m)  # the same failure as text carries the note (a second Target is made)
    tgt2 = [t.id for t in lv.vault.targets.values() if t.name == "Deploy"][-1]
    assert "note: " + note.format(tgt=tgt2) + "\n" in human.err, human.err


def test_a_target_answer_missing_a_matcher_is_uncertain_and_says_it_exists(brev, setup):
    lv, m = setup
    lv.owner.target = lambda answer: dict(answer, matchers=answer["matchers"][:1])
    r = create_target(brev, m, "--json")
    assert r.code == 1, r
    line = json.loads(r.err)
    assert line["reason"] == "outcome_unknown"
    tgt = next(t.id for t in lv.vault.targets.values() if t.name == "Deploy")
    assert (line["target_created"], line["target_id"]) == ("true", tgt)
    assert requests(lv, "POST", "/identities") == [] and requests(lv, "POST", "/write-coverage") == []


def test_an_invalid_environment_name_refuses_before_anything_is_written(brev, setup):
    lv, m = setup
    r = create_target(brev, m, "--env-name", "1-bad name")
    assert r.code == 2, r
    assert "invalid environment variable base name" in r.err
    assert lv.owner.created == []


def test_a_coverage_that_lists_a_secret_stops_before_sealing(brev, setup):
    lv, m = setup
    listed = {"id": "sec_" + "q" * 32, "type": "password", "version": 1, "approval_required": False,
              "created_at": "2026-01-01T00:00:00Z"}
    lv.graphwrites.alter = lambda route, rec: dict(rec, secrets=[listed]) if route == "coverage" else rec
    r = create_target(brev, m)
    assert r.code == 1, r
    assert "error: prospective write context changed; nothing was encrypted or written\n" in r.err
    assert [q for q in lv.requests if q.method == "POST" and q.path.endswith("/identities")] == []
    assert lv.secretwrites.stored == {}


def test_identity_and_auth_method_writes_of_an_owner(brev, setup):
    lv, m = setup
    cred = lv.asks.add_credential("Mail", logins={"me": ["password"]})
    r = run(brev, m, "identity", "create", cred.target.id, "--name", "ops", "--type", "api-key",
            stdin=b"sk_ops", )
    assert r.code == 0, r
    assert requests(lv, "POST", "/write-approvals") == []
    ident = next(i for i in cred.target.identities.values() if i.name == "ops")
    r = run(brev, m, "auth-method", "create", ident.id, "--type", "password", stdin=b"pw")
    assert r.code == 0, r
    am = [line.split("\t")[1] for line in r.out.splitlines() if line.startswith("auth_method_id")][0]
    r = run(brev, m, "identity", "update", ident.id, "--name", "ops2")
    assert (r.code, r.out) == (0, f"identity_id\t{ident.id}\n"), r
    assert requests(lv, "PATCH", f"/identities/{ident.id}")[-1].json() == {"name": "ops2"}
    r = run(brev, m, "auth-method", "update", am, "--env-name", "MAIL")
    assert (r.code, r.out) == (0, f"auth_method_id\t{am}\n"), r
    assert requests(lv, "PATCH", f"/auth-methods/{am}")[-1].json() == {"env_name": "MAIL"}
    for secret_id, versions in lv.secretwrites.stored.items():
        assert all(got.signer == "owner" for _, got in versions), secret_id


def test_a_rename_answered_in_another_letter_case_is_uncertain(brev, setup):
    lv, m = setup
    cred = lv.asks.add_credential("Mail", logins={"me": ["password"]})
    ident = next(iter(cred.target.identities.values()))
    lv.graphwrites.alter = lambda route, rec: dict(rec, name="OPS") if route == "identity_update" else rec
    r = run(brev, m, "identity", "update", ident.id, "--name", "ops")
    assert r.code == 1, r
    assert "reason: outcome_unknown" in r.err
    assert r.out == ""
