import json
import urllib.error
import urllib.request

from localvault import LocalVault


def test_an_authed_route_knows_its_agent_and_refuses_a_stranger():
    with LocalVault(areas=[]) as lv:
        agent, token = lv.new_agent()
        lv.double.handle("GET", "/agent/self",
                         lv.authed(lambda rec, params, who: __import__("localvault").json_reply(200, {"id": who.id})))
        req = urllib.request.Request(lv.url + "/agent/self", headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req) as r:
            assert json.loads(r.read()) == {"id": agent.id}
        try:
            urllib.request.urlopen(urllib.request.Request(lv.url + "/agent/self",
                                                          headers={"Authorization": "Bearer nope"}))
            raise AssertionError("a stranger was let in")
        except urllib.error.HTTPError as e:
            assert e.code == 401
