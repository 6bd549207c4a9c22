"""brev get with several Credentials in one call (--with) and with a login of several Methods, end to end against
the local vault: one run group id per call, all the Asks of a call waited for together, nothing handed over
unless everything is, and the refusals of a malformed call before any request."""
import json
import re

import pytest

from agentmachine import Machine
from conftest import run


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("GitHub", logins={"me": ["password+totp"]})
    lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
    lv.asks.add_credential("Mail", logins={"me": ["password", "api-key"]})
    lv.values.set("GitHub", "me", "password", b"hunter2", readers=[agent])
    lv.values.set("GitHub", "me", "totp", code="123456", expires_in=20)
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_abc", readers=[agent])
    lv.values.set("Mail", "me", "password", b"mailpass", readers=[agent])
    lv.values.set("Mail", "me", "api-key", b"mailkey", readers=[agent])
    for name in ("GitHub", "Stripe", "Mail"):
        lv.asks.allow(agent, name)
    return lv, m, agent


def get(brev, m, *args):
    return run(brev, m, "get", *args)


def retrievals(lv):
    return [r.json() for r in lv.requests if r.method == "POST" and r.path.endswith("/retrievals")]


def test_two_credentials_are_handed_over_together_under_one_run_group_id(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Stripe", "--with", "GitHub", "--field", "password")
    assert r.code == 0, r
    assert r.out == "Stripe\tops\tapi-key\napi-key\tsk_live_abc\n\nGitHub\tme\tpassword\npassword\thunter2\n"
    calls = retrievals(lv)
    assert [c["target"] for c in calls] == ["Stripe", "GitHub"]
    assert calls[1]["field"] == "password" and "field" not in calls[0]
    ids = {c["run_group_id"] for c in calls}
    assert len(ids) == 1 and re.fullmatch(r"rg_[a-z2-7]{32}", ids.pop())


def test_json_lists_every_credential(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Stripe", "--json", "--with=GitHub", "--field=password")
    assert r.code == 0, r
    assert json.loads(r.out) == {"credentials": [
        {"credential": "Stripe", "fields": {"api-key": "sk_live_abc"}, "login": "ops"},
        {"credential": "GitHub", "fields": {"password": "hunter2"}, "login": "me"}]}


def test_a_second_call_of_the_same_credentials_is_refused_as_a_repeat(brev, setup):
    lv, m, _ = setup
    assert get(brev, m, "Stripe", "--with", "GitHub", "--field", "password").code == 0
    before = len(lv.requests)
    r = get(brev, m, "Stripe", "--with", "GitHub", "--field", "password")
    assert r.code == 2 and "reason: already_delivered" in r.err, r
    assert len(lv.requests) == before


def test_one_credential_that_fails_to_open_hands_nothing_over(brev, setup):
    lv, m, _ = setup
    lv.values.alter = lambda t, e: {k: v for k, v in e.items() if k != "signature"} if t == "password" else e
    r = get(brev, m, "Stripe", "--with", "GitHub", "--field", "password", "--json")
    assert r.code == 1, r
    assert r.out == ""
    err = json.loads(r.err.strip().splitlines()[-1])
    assert err["reason"] == "integrity" and err["credential"] == "GitHub" and err["field"] == "password"


def test_asks_of_a_call_are_waited_for_together(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "GitHub", ask=["pending", "approved"])
    lv.asks.allow(agent, "Stripe")
    lv.asks.allow(agent, "Mail", ask=["pending", "pending", "approved"])
    r = get(brev, m, "GitHub", "--field", "password", "--with", "Stripe", "--with", "Mail", "--field", "api-key",
            "--reason", "release")
    assert r.code == 0, r
    assert "Stripe\tops\tapi-key\napi-key\tsk_live_abc\n" in r.out and "api-key\tmailkey\n" in r.out
    requested = re.findall(r"Ask (rap_\w+) requested for (.*)\n", r.err)
    assert [who for _, who in requested] == ["GitHub \u00b7 password", "Mail \u00b7 api-key"]
    assert r.err.count("waiting for the answer to 2 credentials for one command, until ") == 1
    calls = retrievals(lv)
    spent = [c for c in calls if "approval_id" in c]
    assert [(c["target"], c["approval_id"]) for c in spent] == [("GitHub", requested[0][0]), ("Mail", requested[1][0])]
    assert all(c.get("note") == "release" for c in calls if "approval_id" not in c)


def test_no_wait_ends_with_every_open_ask_and_hands_nothing_over(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "Stripe")
    lv.asks.allow(agent, "GitHub", ask=["pending"])
    lv.asks.grant_request_states = ["pending"]
    r = get(brev, m, "Stripe", "--with", "GitHub", "--with", "Mail", "--reason", "release", "--no-wait")
    assert r.code == 0, r
    rap, greq = r.out.splitlines()
    assert rap.startswith("rap_") and greq.startswith("greq_")
    assert "run the same command again to rejoin the 1 open Asks" in r.err
    r = get(brev, m, "Stripe", "--with", "GitHub", "--with", "Mail", "--reason", "release", "--no-wait", "--json")
    assert r.code == 0, r
    asks = json.loads(r.out)["asks"]
    assert [a["ask_id"][:4] for a in asks] == ["rap_", "greq"] and all(a["state"] == "pending" for a in asks)


def test_the_end_of_the_wait_ends_the_call_as_no_answer(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "Stripe", ask=["pending"])
    lv.asks.allow(agent, "GitHub", ask=["pending"])
    r = get(brev, m, "Stripe", "--with", "GitHub", "--reason", "release", "--wait", "2m")
    assert r.code == 5, r
    assert r.out == ""
    assert "got no answer within 2 min, so nothing was handed over" in r.err
    assert "reason: no_answer" in r.err


def test_a_login_of_several_methods_is_handed_over_as_one(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Mail")
    assert r.code == 0, r
    assert r.out == "api-key\tmailkey\npassword\tmailpass\n"
    calls = retrievals(lv)
    assert "run_group_id" not in calls[0]
    assert sorted(c["method"] for c in calls[1:]) == ["api-key", "password"]
    assert len({c["run_group_id"] for c in calls[1:]}) == 1


def test_a_field_in_two_methods_of_the_login_is_ambiguous(brev, setup):
    lv, m, agent = setup
    lv.asks.add_credential("Bank", logins={"me": ["password", "password+totp"]})
    lv.values.set("Bank", "me", "password", b"one", readers=[agent], method_type="password")
    lv.values.set("Bank", "me", "password", b"two", readers=[agent], method_type="password+totp")
    lv.asks.allow(agent, "Bank")
    r = get(brev, m, "Bank")
    assert r.code == 2, r
    assert r.out == ""
    assert "Bank (login me) holds the password field twice" in r.err
    assert "reason: ambiguous" in r.err


@pytest.mark.parametrize("args, message", [
    (["a", "--with"], "get: --with needs a <name> after it"),
    (["a", "--with", "--json"], "get: --with needs a <name> after it"),
    (["a", "--with=  "], "get: --with needs a <name> after it"),
    (["a", "--with", "b", "--staged=no"], "get: --staged=no is not a boolean"),
    (["a", "--with", "b", "--login"], "get: --login needs a value"),
    (["a"] + [w for i in range(10) for w in ("--with", f"c{i}")],
     "get: a call names at most 10 Credentials (an Agent may have 10 Asks open), got 11"),
    (["Mail", "--with", " mail"], "get:  mail is named twice: name each Credential once per call"),
    (["a", "--field", "pgp-key", "--with", "b", "--field", "pgp-key"],
     "get: two pgp-key fields in one call are not supported"),
    (["a", "--with", "b", "--field", "Password"], "get: --field is one of password, totp"),
    (["a", "--with", "b", "--ask", "rap_1"], "get: --ask cannot be combined with --with"),
    (["a", "--with", "b", "--out", "/tmp/x"], "get: --out cannot be combined with --with"),
])
def test_a_malformed_call_is_refused_before_any_request(brev, setup, args, message):
    lv, m, _ = setup
    r = get(brev, m, *args)
    assert r.code == 2, r
    assert message in r.err
    assert "reason: usage" in r.err
    assert lv.requests == []


def test_groups_take_their_own_login_field_and_staged(brev, setup):
    lv, m, agent = setup
    lv.asks.add_credential("Ops", logins={"root": ["password"]})
    lv.values.set("Ops", "root", "password", b"rootpw", readers=[agent])
    lv.asks.allow(agent, "Ops")
    r = get(brev, m, "Mail", "--login", "me", "--field", "password", "--with", "Ops", "--login", "root",
            "--field", "password")
    assert r.code == 0, r
    calls = retrievals(lv)
    assert [(c["target"], c.get("identity"), c.get("field")) for c in calls] == [
        ("Mail", "me", "password"), ("Ops", "root", "password")]
    assert "Mail\tme\tpassword\npassword\tmailpass\n" in r.out


def test_named_once_with_different_fields_is_not_twice(brev, setup):
    lv, m, _ = setup
    r = get(brev, m, "Mail", "--field", "password", "--with", "Mail", "--field", "api-key")
    assert r.code == 0, r
    assert "password\tmailpass" in r.out and "api-key\tmailkey" in r.out


def test_an_ask_used_during_the_wait_is_asked_again_and_waited_for_with_the_rest(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "GitHub", ask=["pending", "pending", "approved"])
    stripe = lv.asks.allow(agent, "Stripe", ask=["consumed"])

    def answer_the_next_ask(rec):
        if rec.method == "GET" and "/retrieval-approvals/" in rec.path:
            stripe.ask = ["approved"]
    lv.double.on_arrival(answer_the_next_ask)
    r = get(brev, m, "Stripe", "--with", "GitHub", "--field", "password", "--reason", "release")
    assert r.code == 0, r
    assert "api-key\tsk_live_abc\n" in r.out and "password\thunter2\n" in r.out
    used = re.search(r"Ask (rap_\w+) was already used; asking again\n", r.err)
    assert used is not None, r.err
    assert r.err.count("Ask rap_") >= 4  # three requested lines and the asking-again line
    assert r.err.count("waiting for the answer to") == 2


def test_a_yes_the_service_keeps_refusing_as_pending_is_given_up_after_the_second_try(brev, setup):
    lv, m, agent = setup
    lv.asks.answers.clear()
    lv.asks.allow(agent, "Stripe")
    lv.asks.allow(agent, "GitHub", ask=["pending", "approved"])

    def spend_finds_it_pending(rec):
        if rec.method == "POST" and rec.path.endswith("/retrievals") and rec.json().get("approval_id"):
            with lv.lock:
                lv.asks.approvals[rec.json()["approval_id"]].state = "pending"
    lv.double.on_arrival(spend_finds_it_pending)
    r = get(brev, m, "Stripe", "--with", "GitHub", "--field", "password", "--reason", "release", "--json")
    assert r.code == 1, r
    assert r.out == ""
    err = json.loads(r.err.strip().splitlines()[-1])
    ask_id = err["ask_id"]
    assert err["reason"] == "unexpected"
    assert err["message"] == (f"GitHub \u00b7 password: Ask {ask_id} was answered yes but the server keeps "
                              "answering approval_pending; giving up")
    spent = [c for c in retrievals(lv) if c.get("approval_id") == ask_id]
    assert len(spent) == 2
