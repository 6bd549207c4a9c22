"""The writes by id under a Write Approval, end to end: secret set, staging a rotation, creating logins and
fields, renaming them, and the four deletes. The person answers through the local vault's Write Approvals; every
sealed version brev sends goes through the double's write verifier, which opens it with the Tenant key and
checks the writer signature and the wraps. The machine is owner-marked; the service treats its Agent as an
ordinary one, so every write asks first."""
import json
import subprocess

import pytest

from agentmachine import Machine
from conftest import run
from http_double.server import dropped, problem


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.owner_marked(tmp_path, lv)
    agent = lv.tokens[m.token]
    cred = lv.asks.add_credential("Deploy", logins={"ops": ["password"]})
    return lv, m, agent, cred


def login_of(cred, name="ops"):
    return next(i for i in cred.target.identities.values() if i.name == name)


def field_of(cred, name="ops"):
    return next(iter(login_of(cred, name).methods.values()))


def requests(lv, method, suffix):
    return [r for r in lv.requests if r.method == method and r.path.endswith(suffix)]


def empty_field(lv, method_type, without):
    """A new login "svc" of the Credential Deploy with one field of the method type that lacks a Secret type."""
    cred = lv.asks.credentials["Deploy"]
    with lv.lock:
        _, method = lv.vault.add_method(cred.target, "svc", method_type)
        del method.secrets[without]
    return method


def stored(lv, secret_id):
    versions = lv.secretwrites.stored[secret_id]
    assert len(versions) == 1
    return versions[0][1]


# ---- secret set ----

@pytest.mark.parametrize("method_type,secret_type,stdin", [
    ("api-key", "api-key", b"sk_live_1 \n"),
    ("password+totp", "totp", b"JBSWY3DPEHPK3PXP"),
    ("config-file", "config-file", b"a = 1\r\nb = 2\n"),
])
def test_secret_set_after_pending_then_approved_writes_the_value_sealed(brev, setup, method_type, secret_type, stdin):
    lv, m, agent, cred = setup
    lv.writeapprovals.states = ["pending", "pending", "approved"]
    am = empty_field(lv, method_type, secret_type)
    r = run(brev, m, "secret", "set", am.id, "--type", secret_type, stdin=stdin)
    assert r.code == 0, r
    secret_id = r.out.strip()
    assert r.out == secret_id + "\n" and secret_id.startswith("sec_") and len(secret_id) == 36
    assert r.err.count("Ask wap_") == 2  # one announcement per pending read
    got = stored(lv, secret_id)
    assert got.plaintext == stdin
    assert got.signer == ("" if secret_type == "totp" else "writer_key")
    ask = lv.writeapprovals.filed[0]
    assert ask.proposal["act"] == "secret_set" and ask.proposal["secret"]["secret_id"] == secret_id
    body = requests(lv, "POST", f"/auth-methods/{am.id}/secrets")[0].json()
    assert body["approval_id"] == ask.id
    assert "approval_required" not in body


def test_secret_set_generates_a_password_and_prints_json(brev, setup):
    lv, m, _, cred = setup
    am = empty_field(lv, "password", "password")
    r = run(brev, m, "secret", "set", am.id, "--type", "password", "--generate", "--length", "20", "--json")
    assert r.code == 0, r
    secret_id = json.loads(r.out)["secret_id"]
    assert list(json.loads(r.out)) == ["secret_id"]
    value = stored(lv, secret_id).plaintext
    assert len(value) == 20
    assert value.decode() not in r.out + r.err


@pytest.mark.parametrize("flag", [["--always-ask"], ["--no-wait"], ["--ask", "wap_" + "a" * 32]])
def test_an_owner_machine_refuses_the_ask_flags_before_anything_is_planned(brev, setup, flag):
    lv, m, _, cred = setup
    r = run(brev, m, "secret", "set", empty_field(lv, "api-key", "api-key").id, "--type", "api-key", *flag,
            stdin=b"sk_1")
    assert r.code == 2, r
    assert r.err == ("error: secret set: this Agent owns its Tenant, which has no approvals; drop --no-wait, --ask "
                     "and --always-ask\nreason: usage\n")
    assert lv.writeapprovals.filed == [] and requests(lv, "POST", "/secrets") == []


@pytest.mark.parametrize("deviation", [
    ("alter", lambda route, rec: {**rec, "version": 2} if route == "create" else rec),
    ("alter", lambda route, rec: {**rec, "type": "password"} if route == "create" else rec),
    ("alter", lambda route, rec: {**rec, "id": "sec_" + "z" * 32} if route == "create" else rec),
    ("reply", problem(503, "unavailable")),
    ("reply", dropped()),
])
def test_secret_set_with_an_unreliable_answer_is_uncertain_and_sent_once(brev, setup, deviation):
    lv, m, _, cred = setup
    am = empty_field(lv, "api-key", "api-key")
    kind, what = deviation
    if kind == "alter":
        lv.secretwrites.alter = what
    else:
        lv.double.script("POST", f"/auth-methods/{am.id}/secrets", what)
    r = run(brev, m, "secret", "set", am.id, "--type", "api-key", stdin=b"sk_1")
    assert r.code == 1, r
    assert r.out == ""
    assert "reason: outcome_unknown" in r.err
    assert len(requests(lv, "POST", f"/auth-methods/{am.id}/secrets")) == 1


def test_secret_set_denied_writes_nothing(brev, setup):
    lv, m, _, cred = setup
    lv.writeapprovals.states = ["pending", "denied"]
    r = run(brev, m, "secret", "set", empty_field(lv, "api-key", "api-key").id, "--type", "api-key", stdin=b"sk_1")
    assert r.code == 5, r
    assert "reason: denied" in r.err
    assert requests(lv, "GET", "/coverage") == [] and requests(lv, "POST", "/secrets") == []


def test_a_staged_version_in_the_field_blocks_secret_set_before_sealing(brev, setup):
    lv, m, agent, cred = setup
    am = empty_field(lv, "password+totp", "totp")
    st = lv.secretwrites.state(am.secrets["password"])
    st.update({"next": 4, "staged": {"version": 3, "by": agent.id, "at": "2026-05-01T10:00:00Z"}})
    r = run(brev, m, "secret", "set", am.id, "--type", "totp", stdin=b"JBSWY3DPEHPK3PXP")
    assert r.code == 2, r
    assert "reason: own_rotation" in r.err
    assert requests(lv, "POST", "/secrets") == []


# ---- Rotation ----

def test_stage_then_promote(brev, setup):
    lv, m, _, cred = setup
    secret = field_of(cred).secrets["password"]
    lv.writeapprovals.states = ["pending", "approved"]
    r = run(brev, m, "secret", "stage", secret.id, stdin=b"new-pass")
    assert (r.code, r.out) == (0, f"{secret.id}\t2\tstage\n"), r
    assert lv.secretwrites.stored[secret.id][0][1].plaintext == b"new-pass"
    assert lv.writeapprovals.filed[0].proposal["act"] == "secret_stage"
    r = run(brev, m, "secret", "promote", secret.id, "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"secret_id": secret.id, "version": 2, "action": "promote"}


@pytest.mark.parametrize("extra,code", [({}, 0), ({"next_version": 2147483647}, 1)])
def test_a_stage_at_the_last_version_is_acknowledged_only_without_next_version(brev, setup, extra, code):
    lv, m, _, cred = setup
    secret = field_of(cred).secrets["password"]
    lv.secretwrites.state(secret).update({"version": 7, "next": 2147483647})
    lv.secretwrites.alter = lambda route, rec: {**rec, **extra} if route == "stage" else rec
    r = run(brev, m, "secret", "stage", secret.id, stdin=b"last")
    assert r.code == code, r
    assert r.out == (f"{secret.id}\t2147483647\tstage\n" if code == 0 else "")


def test_a_stage_acknowledged_with_another_stager_is_uncertain(brev, setup):
    lv, m, _, cred = setup
    secret = field_of(cred).secrets["password"]
    lv.secretwrites.alter = lambda route, rec: {**rec, "staged_by": "agt_" + "y" * 32} if route == "stage" else rec
    r = run(brev, m, "secret", "stage", secret.id, stdin=b"v")
    assert r.code == 1, r
    assert r.out == ""
    assert "The secret stage acknowledgement was not reliable" in r.err


# ---- Graph creation ----

def test_identity_create_prints_the_new_ids_in_order(brev, setup):
    lv, m, _, cred = setup
    lv.writeapprovals.states = ["pending", "approved"]
    r = run(brev, m, "identity", "create", cred.target.id, "--name", "bot", "--type", "password",
            "--env-name", "DEPLOY_BOT", stdin=b"pw-1")
    assert r.code == 0, r
    lines = [line.split("\t") for line in r.out.splitlines()]
    assert [k for k, _ in lines] == ["identity_id", "auth_method_id", "password_secret_id"]
    ids = dict(lines)
    ident = login_of(cred, "bot")
    assert ident.id == ids["identity_id"]
    assert stored(lv, ids["password_secret_id"]).plaintext == b"pw-1"
    assert lv.graphwrites.env_names[ids["auth_method_id"]] == "DEPLOY_BOT"
    ask = lv.writeapprovals.filed[0]
    assert ask.proposal["act"] == "identity_create"
    assert requests(lv, "POST", "/identities")[0].json()["approval_id"] == ask.id


def test_auth_method_create_of_a_generated_ssh_key_with_a_generated_passphrase(brev, setup, tmp_path):
    lv, m, _, cred = setup
    r = run(brev, m, "auth-method", "create", login_of(cred).id, "--type", "ssh-key", "--generate",
            "--passphrase", "generate", "--json")
    assert r.code == 0, r
    ids = json.loads(r.out)
    assert set(ids) == {"identity_id", "auth_method_id", "passphrase_secret_id", "ssh_key_secret_id", "public_key",
                        "fingerprint"}
    key = stored(lv, ids["ssh_key_secret_id"]).plaintext
    phrase = stored(lv, ids["passphrase_secret_id"]).plaintext
    assert phrase and phrase not in r.out.encode() + r.err.encode()
    keyfile = tmp_path / "key"
    keyfile.write_bytes(key)
    keyfile.chmod(0o600)
    public = subprocess.run(["ssh-keygen", "-y", "-P", phrase.decode(), "-f", str(keyfile)], capture_output=True,
                            text=True, check=True).stdout.split()
    assert public[:2] == ids["public_key"].split()[:2]
    body = requests(lv, "POST", "/auth-methods")[0].json()
    assert [s["type"] for s in body["secrets"]] == ["passphrase", "ssh-key"]
    assert body["secrets"][0]["empty"] is False and "approval_required" not in body["secrets"][0]


def test_auth_method_create_of_a_pgp_key_without_expiry(brev, setup):
    lv, m, _, cred = setup
    r = run(brev, m, "auth-method", "create", login_of(cred).id, "--type", "pgp-key", "--generate")
    assert r.code == 0, r
    body = requests(lv, "POST", "/auth-methods")[0].json()
    assert [(s["type"], s["expires_at"], s["empty"]) for s in body["secrets"]] == [
        ("passphrase", None, True), ("pgp-key", None, False)]
    ids = dict(line.split("\t", 1) for line in r.out.splitlines() if "_secret_id\t" in line)
    assert stored(lv, ids["pgp_key_secret_id"]).plaintext.startswith(b"-----BEGIN PGP PRIVATE KEY BLOCK-----")
    assert "public_key\t-----BEGIN PGP PUBLIC KEY BLOCK-----" in r.out


def test_auth_method_create_of_password_and_totp_sends_the_seed_in_the_clear(brev, setup, tmp_path):
    lv, m, _, cred = setup
    seed = tmp_path / "seed"
    seed.write_bytes(b"JBSWY3DPEHPK3PXP")
    seed.chmod(0o600)
    r = run(brev, m, "auth-method", "create", login_of(cred).id, "--type", "password+totp", "--totp-file", str(seed),
            stdin=b"pw")
    assert r.code == 0, r
    secrets = requests(lv, "POST", "/auth-methods")[0].json()["secrets"]
    assert [s["type"] for s in secrets] == ["password", "totp"]
    assert secrets[1]["value"] == "JBSWY3DPEHPK3PXP"
    assert not {"ciphertext", "wraps", "signature"} & set(secrets[1])
    assert all(s["approval_required"] is False for s in secrets)
    ids = dict(line.split("\t", 1) for line in r.out.splitlines())
    assert stored(lv, ids["password_secret_id"]).plaintext == b"pw"


@pytest.mark.parametrize("alter", [
    lambda route, doc: {**doc, "secrets": [{"id": "sec_" + "s" * 32, "type": "password", "version": 1,
                                            "approval_required": False, "created_at": "2026-01-01T00:00:00Z"}]}
    if route == "coverage" else doc,
    lambda route, doc: {**doc, "auth_method_id": "am_" + "x" * 32} if route == "coverage" else doc,
])
def test_a_coverage_that_is_not_the_planned_field_stops_before_sealing(brev, setup, alter):
    lv, m, _, cred = setup
    lv.graphwrites.alter = alter
    r = run(brev, m, "auth-method", "create", login_of(cred).id, "--type", "api-key", stdin=b"k")
    assert r.code == 1, r
    assert "error: prospective write context changed; nothing was encrypted or written\n" in r.err
    assert requests(lv, "POST", "/auth-methods") == []


@pytest.mark.parametrize("args,alter", [
    (["auth-method", "create", None, "--type", "api-key"],
     lambda route, rec: {**rec, "secrets": [{**s, "next_version": 3} for s in rec["secrets"]]}
     if route == "method_create" else rec),
    (["auth-method", "create", None, "--type", "api-key", "--env-name", "K"],
     lambda route, rec: {k: v for k, v in rec.items() if k != "env_name"} if route == "method_create" else rec),
    (["identity", "create", "TARGET", "--name", "bot", "--type", "api-key"],
     lambda route, rec: {**rec, "auth_methods": rec["auth_methods"] * 2} if route == "identity_create" else rec),
])
def test_a_graph_acknowledgement_that_does_not_hold_is_uncertain(brev, setup, args, alter):
    lv, m, _, cred = setup
    args = [login_of(cred).id if a is None else cred.target.id if a == "TARGET" else a for a in args]
    lv.graphwrites.alter = alter
    r = run(brev, m, *args, stdin=b"k")
    assert r.code == 1, r
    assert r.out == ""
    assert "The graph acknowledgement was not reliable; outcome is uncertain" in r.err


# ---- Updates ----

def test_identity_update_renames_the_login(brev, setup):
    lv, m, _, cred = setup
    ident = login_of(cred)
    r = run(brev, m, "identity", "update", ident.id, "--name", "operator")
    assert (r.code, r.out) == (0, f"identity_id\t{ident.id}\n"), r
    assert ident.name == "operator"
    assert requests(lv, "PATCH", ident.id)[0].json()["expected_name"] == "ops"


def test_auth_method_update_sets_and_clears_the_environment_name(brev, setup):
    lv, m, _, cred = setup
    am = field_of(cred)
    r = run(brev, m, "auth-method", "update", am.id, "--env-name", "DEPLOY", "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"auth_method_id": am.id}
    r = run(brev, m, "auth-method", "update", am.id, "--clear-env-name")
    assert (r.code, r.out) == (0, f"auth_method_id\t{am.id}\n"), r
    patches = requests(lv, "PATCH", am.id)
    assert patches[1].json()["env_name"] is None and patches[1].json()["expected_env_name"] == "DEPLOY"
    assert lv.graphwrites.env_names[am.id] is None


def test_an_identity_update_answered_with_another_name_is_uncertain(brev, setup):
    lv, m, _, cred = setup
    lv.graphwrites.alter = lambda route, rec: {**rec, "name": "other"} if route == "identity_update" else rec
    r = run(brev, m, "identity", "update", login_of(cred).id, "--name", "operator")
    assert r.code == 1, r
    assert r.out == ""


# ---- Deletes ----

def node(cred, noun):
    return {"secret": lambda: field_of(cred).secrets["password"].id, "auth-method": lambda: field_of(cred).id,
            "identity": lambda: login_of(cred).id, "target": lambda: cred.target.id}[noun]()


@pytest.mark.parametrize("noun", ["secret", "auth-method", "identity", "target"])
def test_a_delete_by_id_reports_the_restore_window(brev, setup, noun):
    lv, m, _, cred = setup
    lv.graphwrites.deleted_at = "2026-03-01T12:00:00.12Z"
    lv.writeapprovals.states = ["pending", "approved"]
    node_id = node(cred, noun)
    key = noun.replace("-", "_") + "_id"
    r = run(brev, m, noun, "delete", node_id)
    assert r.code == 0, r
    parent = noun in ("identity", "target")
    want = f"{key}\t{node_id}\nrestorable_until\t2026-03-31T12:00:00Z\n" + ("grants_revoked\t0\n" if parent else "")
    assert r.out == want
    assert ("Deleted. The person you work for can restore it for 30 days, until 2026-03-31T12:00:00Z; brev cannot "
            "restore.\n") in r.err
    assert ("0 of your answers for it ended. A restore does not bring them back; ask again with brev get.\n" in r.err) \
        == parent
    kind, deleted, approval = lv.graphwrites.deleted[0]
    assert deleted == node_id and approval == lv.writeapprovals.filed[0].id
    assert lv.writeapprovals.filed[0].proposal["act"] == noun.replace("-", "_") + "_delete"


@pytest.mark.parametrize("noun", ["secret", "identity"])
def test_a_delete_by_id_in_json(brev, setup, noun):
    lv, m, _, cred = setup
    lv.graphwrites.deleted_at = "2026-03-01T12:00:00.12Z"
    lv.graphwrites.grants_revoked = 2
    node_id = node(cred, noun)
    r = run(brev, m, noun, "delete", node_id, "--json")
    assert r.code == 0, r
    want = {noun + "_id": node_id, "deleted_at": "2026-03-01T12:00:00.12Z",
            "restorable_until": "2026-03-31T12:00:00Z", "restore": "human"}
    if noun == "identity":
        want.update({"grants_revoked": 2, "grants_restored_on_restore": False})
    assert json.loads(r.out) == want


@pytest.mark.parametrize("noun,alter", [
    ("identity", lambda rec: {k: v for k, v in rec.items() if k != "grants_revoked"}),
    ("identity", lambda rec: {**rec, "grants_revoked": -1}),
    ("secret", lambda rec: {**rec, "grants_revoked": 0}),
    ("target", lambda rec: {**rec, "restorable_until": rec["deleted_at"]}),
    ("auth-method", lambda rec: {**rec, "id": "am_" + "q" * 32}),
])
def test_a_delete_acknowledgement_that_does_not_hold_is_uncertain(brev, setup, noun, alter):
    lv, m, _, cred = setup
    lv.graphwrites.alter = lambda route, rec: alter(rec) if route == "delete" else rec
    r = run(brev, m, noun, "delete", node(cred, noun))
    assert r.code == 1, r
    assert r.out == ""
    assert "error: The delete acknowledgement was not reliable; outcome is uncertain\n" in r.err
    assert "reason: outcome_unknown" in r.err


def test_a_delete_the_service_refuses_is_reported_as_refused(brev, setup):
    lv, m, _, cred = setup
    ident = login_of(cred)
    lv.double.script("DELETE", f"/identities/{ident.id}",
                     problem(409, "conflict", "Conflict", "another Agent holds a live Grant"))
    r = run(brev, m, "identity", "delete", ident.id)
    assert r.code == 1, r
    assert "reason: conflict" in r.err and "outcome_unknown" not in r.err
