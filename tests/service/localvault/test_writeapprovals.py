"""The Write Approvals area of the local vault, spoken to over HTTP as brev would."""
from localvault import LocalVault
from localvault.test_asks import call


def scene(lv):
    agent, token = lv.new_agent()
    cred = lv.asks.add_credential("GitHub", logins={"Work": ["password"]})
    ident = next(iter(cred.target.identities.values()))
    method = next(iter(ident.methods.values()))
    return agent, token, cred, ident, method


def secret_set(method_id):
    return {"act": "secret_set", "auth_method_id": method_id,
            "secret": {"secret_id": "sec_" + "a" * 32, "type": "password", "version": 1, "empty": False},
            "approval_required": False}


def test_a_filing_is_shown_with_its_context_and_moves_through_the_states():
    with LocalVault(areas=["asks", "writeapprovals"]) as lv:
        agent, token, cred, ident, method = scene(lv)
        lv.writeapprovals.states = ["pending", "pending", "approved"]
        status, filed = call(lv, token, "POST", "/write-approvals", dict(secret_set(method.id), note="why", wait=60))
        assert status == 201 and filed["state"] == "pending"
        intent = filed["intent"]
        assert (intent["target_id"], intent["target_name"]) == (cred.target.id, "GitHub")
        assert (intent["identity_id"], intent["identity_name"], intent["auth_method_type"]) == (ident.id, "Work",
                                                                                                "password")
        assert "note" not in intent and "wait" not in intent
        ask = lv.writeapprovals.filed[0]
        assert (ask.note, ask.wait) == ("why", 60)
        assert call(lv, token, "GET", f"/write-approvals/{filed['id']}")[1]["state"] == "pending"
        assert call(lv, token, "GET", f"/write-approvals/{filed['id']}")[1]["state"] == "approved"
        assert lv.writeapprovals.spend(agent, filed["id"], acts=("secret_set",)) == intent
        again = lv.writeapprovals.spend(agent, filed["id"])
        assert (again.status, b"approval_consumed" in again.body) == (409, True)


def test_the_control_api_answers_any_state_reason_intent_or_id():
    with LocalVault(areas=["asks", "writeapprovals"]) as lv:
        agent, token, cred, ident, method = scene(lv)
        wa = lv.writeapprovals
        wa.states, wa.reason = ["pending"], "vault locked"
        wa.alter = lambda intent: dict(intent, target_name="GitLab")
        wa.read_id = "wap_" + "x" * 32
        _, filed = call(lv, token, "POST", "/write-approvals", secret_set(method.id))
        assert filed["intent"]["target_name"] == "GitLab"
        wa.answer(filed["id"], "denied")
        _, read = call(lv, token, "GET", f"/write-approvals/{filed['id']}")
        assert (read["id"], read["state"], read["reason"]) == (wa.read_id, "denied", "vault locked")
        assert wa.spend(agent, filed["id"]).status == 403


def test_a_free_write_has_no_id_and_is_spent_once():
    with LocalVault(areas=["asks", "writeapprovals"]) as lv:
        agent, token, cred, ident, method = scene(lv)
        lv.writeapprovals.states = ["not_required"]
        status, filed = call(lv, token, "POST", "/write-approvals", secret_set(method.id))
        assert status == 200 and "id" not in filed and filed["state"] == "not_required"
        assert lv.writeapprovals.spend(agent, None)["act"] == "secret_set"
        assert lv.writeapprovals.spend(agent, "").status == 403


def test_deletes_and_new_credentials_get_their_context():
    with LocalVault(areas=["asks", "writeapprovals"]) as lv:
        agent, token, cred, ident, method = scene(lv)
        secret = method.secrets["password"]
        _, filed = call(lv, token, "POST", "/write-approvals", {"act": "secret_delete", "secret_id": secret.id})
        intent = filed["intent"]
        assert (intent["auth_method_id"], intent["secret_type"], intent["identity_name"]) == (method.id, "password",
                                                                                              "Work")
        lv.writeapprovals.missing_groups = {"Ops"}
        status, refused = call(lv, token, "POST", "/write-approvals", {"act": "target_create", "group": "Ops"})
        assert (status, refused["code"], refused["resource"]) == (404, "not_found", "credential_group")
        _, filed = call(lv, token, "POST", "/write-approvals", {"act": "target_create", "group": "Dev"})
        assert filed["intent"]["group"]["name"] == "Dev" and filed["intent"]["group"]["id"].startswith("grp_")
