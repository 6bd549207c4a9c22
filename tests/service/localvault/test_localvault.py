import json
import os
import pickle
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from localvault import LocalVault
from localvault import state as kept

SERVICE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(SERVICE, "localvault", "scenarios", "demo.json")


def test_an_authed_route_knows_its_agent_and_refuses_a_stranger_as_not_authenticated():
    with LocalVault(areas=[]) as lv:
        agent, token = lv.new_agent()
        lv.double.handle("GET", "/agent/self",
                         lv.authed(lambda rec, params, who: __import__("localvault").json_reply(200, {"id": who.id})))
        req = urllib.request.Request(lv.url + "/agent/self", headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req) as r:
            assert json.loads(r.read()) == {"id": agent.id}
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(urllib.request.Request(lv.url + "/agent/self",
                                                          headers={"Authorization": "Bearer nope"}))
        assert refused.value.code == 401 and json.loads(refused.value.read())["code"] == "not_authenticated"


def start(*args) -> tuple[str, str, int]:
    """Runs the local vault until it printed its URL, then closes its stdin: (URL, stderr, exit code)."""
    proc = subprocess.Popen([sys.executable, "-m", "localvault", *args], cwd=SERVICE, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = proc.stdout.readline().strip()
    out, err = proc.communicate("", timeout=30)
    return url, err, proc.returncode


def test_a_restart_keeps_the_port_and_fresh_starts_anew(tmp_path):
    path = tmp_path / "state" / "demo.state"
    scenario = tmp_path / "demo.json"
    scenario.write_bytes(open(DEMO, "rb").read())
    url, err, code = start("--scenario", str(scenario), "--state", str(path))
    assert code == 0 and url.startswith("http://127.0.0.1:") and f"kept in {path}" in err, err
    assert path.stat().st_mode & 0o777 == 0o600 and path.parent.stat().st_mode & 0o777 == 0o700
    again, err, code = start("--scenario", str(scenario), "--state", str(path))
    assert (code, again) == (0, url), err

    scenario.write_text(scenario.read_text().replace("Acme Household", "Another Household"))
    again, err, code = start("--scenario", str(scenario), "--state", str(path))
    assert (again, code) == ("", 2) and "was kept for another scenario, or this one changed since" in err, err
    again, err, code = start("--scenario", str(scenario), "--state", str(path), "--fresh")
    assert code == 0 and again.startswith("http://127.0.0.1:"), err


def test_the_kept_state_holds_agents_tokens_and_what_was_saved(tmp_path):
    path = str(tmp_path / "s.state")
    with LocalVault() as lv:
        agent, token = lv.new_agent()
        lv.asks.add_credential("Mail", logins={"me": ["password"]})
        lv.values.set("Mail", "me", "password", b"kept", readers=[agent])
        lv.asks.allow(agent, "Mail")
        kept.save(lv, path, "")
    state = kept.load(path)
    assert state.port == lv.double.port
    again = LocalVault(port=0)
    kept.restore(again, state)
    assert again.tokens[token].id == agent.id and again.asks.answer_of(agent.id, "Mail") is not None
    assert again.asks.lv is again and again.values.lv is again
    assert again.asks.credentials["Mail"].target.identities


def test_a_state_file_that_is_not_private_or_holds_foreign_things_is_refused(tmp_path):
    path = tmp_path / "s.state"
    with LocalVault() as lv:
        kept.save(lv, str(path), "")
    path.chmod(0o644)
    with pytest.raises(kept.StateError, match="is not a private file of this user"):
        kept.load(str(path))

    planted = tmp_path / "planted.state"
    with open(planted, "wb") as f:
        pickle.dump({"format": kept.FORMAT, "port": 1, "scenario": ""}, f)
        pickle.dump({"plain": {"x": os.system}, "areas": {}}, f)
    planted.chmod(0o600)
    with pytest.raises(kept.StateError, match="never keeps"):
        kept.restore(LocalVault(), kept.load(str(planted)))
