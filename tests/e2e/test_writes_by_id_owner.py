"""The writes by id of an Agent that owns its Tenant: no Write Approval is filed, the version is signed with the
Tenant key it opened from the served key plane (the double's verifier accepts the Tenant key's signature only
from the owner), and a delete reports the owner's restore window."""
import json

import pytest

from agentmachine import Machine
from conftest import run


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.tenant_owner(tmp_path, lv)
    cred = lv.asks.add_credential("Deploy", logins={"ops": ["password"]})
    return lv, m, cred


def requests(lv, method, suffix):
    return [r for r in lv.requests if r.method == method and r.path.endswith(suffix)]


def test_an_owner_sets_a_secret_without_an_ask_signed_with_the_tenant_key(brev, setup):
    lv, m, cred = setup
    with lv.lock:
        _, method = lv.vault.add_method(cred.target, "svc", "api-key")
        del method.secrets["api-key"]
    r = run(brev, m, "secret", "set", method.id, "--type", "api-key", stdin=b"sk_owner")
    assert r.code == 0, r
    secret_id = r.out.strip()
    (version, got), = lv.secretwrites.stored[secret_id]
    assert (version, got.plaintext, got.signer) == (1, b"sk_owner", "owner")
    assert lv.writeapprovals.filed == []
    assert requests(lv, "GET", "/coverage")[0].query == ""
    assert "approval_id" not in requests(lv, "POST", "/secrets")[0].json()


def test_an_owner_stages_without_an_ask(brev, setup):
    lv, m, cred = setup
    ident = next(iter(cred.target.identities.values()))
    secret = next(iter(ident.methods.values())).secrets["password"]
    r = run(brev, m, "secret", "stage", secret.id, stdin=b"next")
    assert (r.code, r.out) == (0, f"{secret.id}\t2\tstage\n"), r
    assert lv.secretwrites.stored[secret.id][0][1].signer == "owner"
    assert lv.writeapprovals.filed == []


def test_an_owner_deletes_at_once_and_reports_its_own_restore(brev, setup):
    lv, m, cred = setup
    lv.graphwrites.deleted_at = "2026-03-01T12:00:00.12Z"
    ident = next(iter(cred.target.identities.values()))
    r = run(brev, m, "identity", "delete", ident.id)
    assert r.code == 0, r
    assert r.out == f"identity_id\t{ident.id}\nrestorable_until\t2026-03-31T12:00:00Z\ngrants_revoked\t0\n"
    assert r.err == ("Deleted. As the Tenant's owner this Agent can restore it until 2026-03-31T12:00:00Z (30 days) "
                     "with the owner's restore (POST /…/restore); brev has no restore verb.\n")
    assert lv.writeapprovals.filed == []
    assert lv.graphwrites.deleted == [("identity", ident.id, "")]


def test_an_owners_target_delete_in_json_names_the_owner_restore(brev, setup):
    lv, m, cred = setup
    lv.graphwrites.deleted_at = "2026-03-01T12:00:00.12Z"
    lv.graphwrites.grants_revoked = 1
    r = run(brev, m, "target", "delete", cred.target.id, "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"target_id": cred.target.id, "deleted_at": "2026-03-01T12:00:00.12Z",
                                 "restorable_until": "2026-03-31T12:00:00Z", "restore": "owner",
                                 "grants_revoked": 1}


@pytest.mark.parametrize("flag", [["--no-wait"], ["--ask", "wap_" + "a" * 32]])
def test_an_owner_delete_refuses_the_ask_flags(brev, setup, flag):
    lv, m, cred = setup
    r = run(brev, m, "secret", "delete", "sec_" + "a" * 32, *flag)
    assert r.code == 2, r
    assert r.err == ("error: secret delete: this Agent owns its Tenant, which has no approvals; drop --no-wait and "
                     "--ask\nreason: usage\n")


@pytest.mark.parametrize("args,key", [
    (["identity", "update", "IDENT", "--name", "x"], "identity_id"),
    (["auth-method", "create", "IDENT", "--type", "api-key"], "auth_method_id"),
    (["target", "create", "--name", "New", "--identity", "me", "--type", "api-key"], "target_id"),
])
def test_the_owners_graph_writes_ask_nobody(brev, setup, args, key):
    lv, m, cred = setup
    ident = next(iter(cred.target.identities.values()))
    r = run(brev, m, *[ident.id if a == "IDENT" else a for a in args], stdin=b"k")
    assert r.code == 0, r
    assert key + "\t" in r.out
    assert lv.writeapprovals.filed == []
