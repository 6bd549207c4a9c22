"""The reads-and-Asks area of the local vault, spoken to over HTTP as brev would."""
import json
import urllib.error
import urllib.request

from localvault import LocalVault


def call(lv, token, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(lv.url + path, data=data, method=method,
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_a_read_under_an_ask_moves_through_the_scripted_states_and_spends_its_yes_once():
    with LocalVault(areas=["asks"]) as lv:
        agent, token = lv.new_agent()
        lv.asks.add_credential("Mail", logins={"me": ["password"]})
        lv.asks.allow(agent, "Mail", ask=["pending", "approved"])
        status, pending = call(lv, token, "POST", "/retrievals", {"target": "Mail", "note": "why", "wait": 60})
        assert status == 202 and pending["state"] == "pending"
        rap = pending["approval_id"]
        assert lv.asks.approvals[rap].note == "why"
        assert call(lv, token, "GET", f"/retrieval-approvals/{rap}")[1]["state"] == "pending"
        status, refused = call(lv, token, "POST", "/retrievals", {"target": "Mail", "approval_id": rap})
        assert (status, refused["code"]) == (409, "approval_pending")
        assert call(lv, token, "GET", f"/retrieval-approvals/{rap}")[1]["state"] == "approved"
        status, handed = call(lv, token, "POST", "/retrievals", {"target": "Mail", "approval_id": rap})
        assert status == 200 and handed["identity"]["name"] == "me"
        status, refused = call(lv, token, "POST", "/retrievals", {"target": "Mail", "approval_id": rap})
        assert (status, refused["code"]) == (409, "approval_consumed")


def test_refusals_name_what_is_missing():
    with LocalVault(areas=["asks"]) as lv:
        agent, token = lv.new_agent()
        lv.asks.add_credential("Mail")
        status, p = call(lv, token, "POST", "/retrievals", {"target": "Nope"})
        assert (status, p["code"], p["resource"]) == (404, "not_found", "target")
        status, p = call(lv, token, "POST", "/retrievals", {"target": "Mail"})
        assert (status, p["code"]) == (403, "no_grant")


def test_a_grant_request_is_joined_while_open_and_a_yes_adds_what_the_person_added():
    with LocalVault(areas=["asks"]) as lv:
        agent, token = lv.new_agent()
        lv.asks.grant_request_states = ["pending", "approved"]
        lv.asks.grant_request_extra = {"added": {"target": "Build server"}}
        body = {"target": "build.example.com", "note": "why", "ask_if_missing": True}
        status, gr = call(lv, token, "POST", "/grant-requests", body)
        assert (status, gr["status"], gr["missing"]) == (201, "pending", True)
        assert call(lv, token, "POST", "/grant-requests", body)[0] == 200
        status, gr = call(lv, token, "GET", f"/grant-requests/{gr['id']}")
        assert gr["status"] == "approved" and gr["added"] == {"target": "Build server"}
        assert call(lv, token, "POST", "/retrievals", {"target": "Build server"})[0] == 200


def test_discovery_by_address_and_group_and_answers_by_page():
    with LocalVault(areas=["asks"]) as lv:
        agent, token = lv.new_agent()
        lv.asks.add_credential("A", addresses=["*.example.com"], logins={"me": ["password+totp"]}, group="Work")
        lv.asks.add_credential("B", addresses=["db.example.com:5432"], group="Work")
        lv.asks.allow(agent, "A")
        _, found = call(lv, token, "GET", "/discovery?host=db.example.com")
        assert [(m["target"]["name"], m["granted"]) for m in found["matches"]] == [("A", True), ("B", False)]
        assert found["matches"][0]["identities"][0]["auth_methods"][0]["secret_types"] == ["password", "totp"]
        _, found = call(lv, token, "GET", "/discovery?host=db.example.com:22")
        assert [m["target"]["name"] for m in found["matches"]] == ["A"]
        _, found = call(lv, token, "GET", "/discovery?group=Work")
        assert len(found["matches"]) == 2
        assert call(lv, token, "GET", "/discovery?host=https://x.example.com")[0] == 400
        lv.asks.allow(agent, "B")
        lv.asks.answers_page_size = 1
        _, page = call(lv, token, "GET", "/agent/grants")
        assert [i["target"] for i in page["items"]] == ["A"] and page["next_cursor"] == "1"
        _, page = call(lv, token, "GET", "/agent/grants?cursor=1")
        assert [i["target"] for i in page["items"]] == ["B"] and page["next_cursor"] is None
