"""Scenario files: the demo's loads, and one that says something else is refused with the place named."""
import os
import re

import pytest

from localvault import LocalVault
from localvault.scenario import Scenario, ScenarioError

DEMO = os.path.join(os.path.dirname(__file__), "scenarios", "demo.json")


def test_the_demo_scenario_loads_with_its_credentials_and_answers():
    lv = LocalVault()
    Scenario.load(lv, DEMO)
    assert sorted(lv.asks.credentials) == ["Bank", "GitHub", "Stripe", "app-config", "deploy-key"]
    assert lv.writeapprovals.states == ["pending", "approved"] and lv.asks.grant_request_states[-1] == "approved"


@pytest.mark.parametrize("data,message", [
    ({"answers": {"reads": "maybe"}}, "answers.reads: the answer is one of yes, no, never, pause, not 'maybe'"),
    ({"answers": {"deletes": "no"}}, "answers: the kinds of Ask are reads, writes, grant_requests, not deletes"),
    ({"credentials": [{"name": "A", "method": "password", "ask": "twice"}]}, "credential A: ask is once or always"),
    ({"credentials": [{"name": "A", "method": "passkey"}]}, "credential A: method is one of password, "),
    ({"credentials": [{"name": "A", "method": "password", "values": {"api-key": "x"}}]},
     "credential A: a password has the fields password, not 'api-key'"),
    ({"credentials": [{"method": "password"}]}, "credential ?: name is required"),
])
def test_a_scenario_that_says_something_else_is_refused_with_the_place(data, message):
    with pytest.raises(ScenarioError, match=re.escape(message)):
        Scenario(LocalVault(), data)
