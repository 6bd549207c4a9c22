"""The organizing area of the local vault, spoken to over HTTP as brev would."""
from localvault import LocalVault
from localvault.test_asks import call

AREAS = ["asks", "connection", "writeapprovals", "organizing"]


def test_only_an_approved_ask_to_organize_of_this_agent_opens_the_window_once():
    with LocalVault(areas=AREAS) as lv:
        agent, token = lv.new_agent()
        other, other_token = lv.new_agent()
        closed = [call(lv, token, "GET", "/agent/organizing"),
                  call(lv, token, "POST", "/agent/organizing/groups", {"name": "Ops"}),
                  call(lv, token, "PUT", "/agent/organizing/targets/tgt_x/group", {"group_id": None})]
        assert [(s, b["code"]) for s, b in closed] == [(403, "organizing_required")] * 3

        lv.writeapprovals.states = ["pending"]
        _, pending = call(lv, token, "POST", "/write-approvals", {"act": "organize", "note": "tidy", "wait": 60})
        assert call(lv, token, "GET", "/agent/organizing")[0] == 403
        _, foreign = call(lv, other_token, "POST", "/write-approvals", {"act": "organize"})
        lv.writeapprovals.answer(foreign["id"], "approved")
        assert call(lv, token, "GET", "/agent/organizing")[0] == 403

        lv.writeapprovals.answer(pending["id"], "approved")
        status, view = call(lv, token, "GET", "/agent/organizing")
        assert status == 200 and view == {"until": view["until"], "groups": [], "credentials": []}
        assert lv.writeapprovals.by_id(pending["id"]).state == "consumed"
        assert call(lv, token, "GET", "/agent/self")[1]["agent"]["organizing_until"] == view["until"]
        lv.organizing.close(agent)
        assert call(lv, token, "GET", "/agent/organizing")[0] == 403  # the spent yes opens nothing again


def test_group_writes_keep_counts_and_credential_groups_in_step():
    with LocalVault(areas=AREAS) as lv:
        agent, token = lv.new_agent()
        db = lv.asks.add_credential("db-prod", addresses=["db.example.com"], group="Acme")
        lv.asks.add_credential("Mail")
        lv.organizing.open(agent)
        _, view = call(lv, token, "GET", "/agent/organizing")
        [acme] = view["groups"]
        assert (acme["name"], acme["targets"]) == ("Acme", 1)
        assert view["credentials"][1] == {"id": view["credentials"][1]["id"], "name": "Mail", "matchers": None,
                                          "group_id": None}

        status, ops = call(lv, token, "POST", "/agent/organizing/groups", {"name": "Ops"})
        assert status == 201 and (ops["name"], ops["targets"]) == ("Ops", 0)
        status, refused = call(lv, token, "POST", "/agent/organizing/groups", {"name": "ACME"})
        assert (status, refused["code"]) == (409, "conflict")
        status, moved = call(lv, token, "PUT", f"/agent/organizing/targets/{db.target.id}/group",
                             {"group_id": ops["id"]})
        assert status == 200 and moved["group_id"] == ops["id"] and db.group == "Ops"
        status, renamed = call(lv, token, "PATCH", f"/agent/organizing/groups/{ops['id']}", {"name": "Ops Team"})
        assert status == 200 and (renamed["name"], renamed["targets"]) == ("Ops Team", 1) and db.group == "Ops Team"
        assert call(lv, token, "DELETE", f"/agent/organizing/groups/{ops['id']}")[0] == 204
        assert db.group is None
        status, missing = call(lv, token, "PATCH", f"/agent/organizing/groups/{ops['id']}", {"name": "X"})
        assert (status, missing["resource"]) == (404, "credential_group")
        _, view = call(lv, token, "GET", "/agent/organizing")
        assert [g["name"] for g in view["groups"]] == ["Acme"] and view["groups"][0]["targets"] == 0
