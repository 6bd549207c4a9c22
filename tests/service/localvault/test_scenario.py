"""Scenario files: the demo's loads, and one that says something else is refused at start-up with the place named."""
import json
import os
import re
import subprocess
import sys

import pytest

from localvault import LocalVault
from localvault.scenario import Scenario, ScenarioError

DEMO = os.path.join(os.path.dirname(__file__), "scenarios", "demo.json")
SERVICE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_demo_scenario_loads_with_its_credentials_and_answers():
    lv = LocalVault()
    Scenario.load(lv, DEMO)
    assert sorted(lv.asks.credentials) == ["Bank", "GitHub", "Stripe", "app-config", "deploy-key"]
    assert lv.writeapprovals.states == ["pending", "approved"] and lv.asks.grant_request_states[-1] == "approved"
    logins = [i.name for c in lv.asks.credentials.values() for i in c.target.identities.values()]
    assert len(logins) == 5 and all(logins), logins


def cred(**changes) -> dict:
    data = {"name": "A", "login": "me", "method": "password"}
    data.update(changes)
    return {k: v for k, v in data.items() if v is not None}


@pytest.mark.parametrize("data,message", [
    ({"answers": {"reads": "maybe"}}, "answers.reads: the answer is one of yes, no, never, pause, not 'maybe'"),
    ({"answers": {"deletes": "no"}}, "answers: the kinds of Ask are reads, writes, grant_requests, not deletes"),
    ({"answers": ["yes"]}, "answers: a JSON object is expected, not a list"),
    ({"credentials": [cred(ask="twice")]}, "credential A: ask is once or always"),
    ({"credentials": [cred(method="passkey")]}, "credential A: method is one of password, "),
    ({"credentials": [cred(values={"api-key": "x"})]},
     "credential A: values: a password has the fields password, not 'api-key'"),
    ({"credentials": [cred(env={"totp": "X"})]}, "credential A: env: a password has the fields password, not 'totp'"),
    ({"credentials": [cred(name=None)]}, "credentials[0]: name is required"),
    ({"credentials": [cred(), cred(name=" ")]}, "credentials[1]: name: a non-empty text is expected"),
    ({"credentials": [cred(login=None)]}, "credential A: login is required"),
    ({"credentials": [cred(login="")]}, "credential A: login: a non-empty text is expected, not an empty text"),
    ({"credentials": [cred(answr="no")]}, "credential A: unknown key 'answr' (the keys are name, "),
    ({"credentials": [cred(answer="maybe")]}, "credential A: answer: the answer is one of yes, no"),
    ({"acount": "Acme"}, "the scenario: unknown key 'acount' (the keys are account, agent_name, answers, credentials)"),
    ({"credentials": [cred(), cred(name="a")]}, "credential a: the name is taken by credentials[0]"),
    ({"credentials": [cred(method="password+totp", values={"totp": {"seed": "not base32!"}})]},
     "credential A: values.totp.seed: a one-time code seed is base32 (letters A-Z and digits 2-7), not 'not base32!'"),
    ({"credentials": [cred(method="password+totp", values={"totp": {"seed": "JBSWY3DP", "digits": 8}})]},
     "credential A: values.totp: unknown key 'digits' (the keys are seed)"),
    ({"credentials": [cred(values={"password": {"seed": "JBSWY3DP"}})]},
     "credential A: values.password: the value is a text, not an object"),
    ({"credentials": [cred(method="ssh-key", values={"ssh-key": {"generate": "rsa"}})]},
     "credential A: values.ssh-key.generate: only ed25519 keys are generated, not 'rsa'"),
    ({"credentials": [cred(addresses="a.example")]}, "credential A: addresses: a list is expected, not the text"),
    ({"credentials": "x"}, "credentials: a list is expected, not the text 'x'"),
    ({"credentials": ["x"]}, "credentials[0]: a JSON object is expected, not the text 'x'"),
    ([], "the scenario: a JSON object is expected, not a list"),
], ids=lambda v: v[:48] if isinstance(v, str) else "scenario")
def test_a_scenario_that_says_something_else_is_refused_with_the_place(data, message):
    with pytest.raises(ScenarioError, match=re.escape(message)):
        Scenario(LocalVault(), data)


@pytest.mark.parametrize("text,message", [
    ('{"account": "A", "account": "B"}', "the key 'account' stands twice in one object"),
    ('[]', "the scenario: a JSON object is expected, not a list"),
    ('{"credentials": "x"}', "credentials: a list is expected"),
    ('{"credentials": [{"name": "A", "login": "me", "method": "password", "answr": "no"}]}',
     "credential A: unknown key 'answr'"),
    ('{"credentials": [', "Expecting value"),
])
def test_the_local_vault_refuses_to_start_on_such_a_scenario_and_names_the_place(tmp_path, text, message):
    path = tmp_path / "scenario.json"
    path.write_text(text)
    proc = subprocess.run([sys.executable, "-m", "localvault", "--scenario", str(path), "--fresh", "--state",
                           str(tmp_path / "state")], cwd=SERVICE, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30)
    assert proc.returncode == 2 and proc.stdout == "", proc
    assert proc.stderr.startswith(f"local vault: the scenario {path}: ") and message in proc.stderr, proc
    assert "Traceback" not in proc.stderr, proc
