"""brev always-ask end to end against the local vault: the Credential is looked up by name, the login and the
fields are picked, each Secret is marked and its acknowledgement checked before anything is printed."""
import json

import pytest

import conftest
from agentmachine import Machine


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.on(tmp_path, lv).connect()
    lv.asks.add_credential("GitHub", logins={"Me": ["password+totp"]})
    lv.asks.add_credential("Deploy", logins={"ci": ["ssh-key", "config-file"]})
    lv.asks.add_credential("Two", logins={"a": ["password"], "b": ["api-key"]})
    lv.asks.add_credential("Twice", logins={"x": ["password", "password+totp"]})
    lv.asks.add_credential("Bare", logins={"k": ["ssh-key"]})
    return lv, m


def run(brev, m, *args):
    return conftest.run(brev, m, "always-ask", *args, fast_clock=False)


def patches(lv):
    return [r for r in lv.requests if r.method == "PATCH"]


def secret_types(lv, name):
    cred = lv.asks.credentials[name]
    return {s.id: t for i in cred.target.identities.values() for mt in i.methods.values()
            for t, s in mt.secrets.items()}


def test_every_field_of_the_login_is_marked_and_printed(brev, setup):
    lv, m = setup
    r = run(brev, m, "github", "--login", "me")  # both names match only by case
    assert r.code == 0, r
    assert r.out == "GitHub\tMe\tpassword\tAlways ask\nGitHub\tMe\ttotp\tAlways ask\n"
    types = secret_types(lv, "GitHub")
    assert sorted(types[s] for s in lv.credential.marked) == ["password", "totp"]
    assert all(p.json() == {"approval_required": True} for p in patches(lv))
    lookup = [r for r in lv.requests if r.method == "GET" and r.path.endswith("/agent/credential")][0]
    assert "name=github" in lookup.query and "login=me" in lookup.query


def test_a_passphrase_is_never_marked_and_file_is_config_file(brev, setup):
    lv, m = setup
    r = run(brev, m, "Deploy", "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"credential": "Deploy", "login": "ci", "fields": ["ssh-key", "file"]}
    types = secret_types(lv, "Deploy")
    assert [types[s] for s in lv.credential.marked] == ["ssh-key", "config-file"]
    lv.credential.marked.clear()
    r = run(brev, m, "Deploy", "--field", "file")
    assert r.code == 0, r
    assert r.out == "Deploy\tci\tfile\tAlways ask\n"


def test_marking_twice_gives_the_same_output(brev, setup):
    lv, m = setup
    first = run(brev, m, "GitHub", "--field", "totp")
    second = run(brev, m, "GitHub", "--field", "totp")
    assert first.code == second.code == 0
    assert first.out == second.out == "GitHub\tMe\ttotp\tAlways ask\n"
    assert len(lv.credential.marked) == 1


@pytest.mark.parametrize("args,code,reason,words", [
    (["Two"], 2, "ambiguous", "Two has several logins; pick one with --login: a, b"),
    (["Twice", "--field", "password"], 2, "ambiguous", "holds the password field twice"),
    (["Bare", "--field", "password"], 2, "not_found", "no password field in Bare (login k)"),
    (["GitHub", "--login", "nobody"], 2, "not_found", "no login nobody in GitHub that this Agent may use"),
    (["Missing"], 2, "not_found", ""),
    ([], 2, "usage", "always-ask: exactly one Credential name is required"),
    (["a", "b"], 2, "usage", "always-ask: exactly one Credential name is required"),
    (["GitHub", "--field", "pin"], 2, "usage", "always-ask:"),
    (["GitHub", "--timeout", "-1"], 2, "usage", "always-ask: --timeout must be a positive number of seconds"),
    (["GitHub", "--token", "literal"], 2, "usage", "a literal --token value"),
])
def test_refusals_mark_nothing(brev, setup, args, code, reason, words):
    lv, m = setup
    r = run(brev, m, *args)
    assert r.code == code, r
    assert f"reason: {reason}" in r.err and words in r.err, r.err
    assert r.out == "" and patches(lv) == []


def test_a_login_holding_only_a_passphrase_holds_no_field(brev, setup):
    lv, m = setup
    cred = lv.asks.credentials["Bare"]
    method = next(iter(next(iter(cred.target.identities.values())).methods.values()))
    del method.secrets["ssh-key"]
    r = run(brev, m, "Bare")
    assert r.code == 2 and "Bare (login k) holds no field" in r.err and "reason: not_found" in r.err, r


def test_an_unreliable_acknowledgement_stops_the_marking(brev, setup):
    lv, m = setup
    lv.credential.ack = lambda sid, ack: dict(ack, approval_required=False)
    r = run(brev, m, "GitHub")
    assert r.code == 1, r
    assert "The always-ask acknowledgement was not reliable; outcome is uncertain" in r.err
    assert "reason: outcome_unknown" in r.err and r.out == ""
    assert len(patches(lv)) == 1


def test_usage_is_printed_on_help(brev, setup):
    _, m = setup
    r = run(brev, m, "--help")
    assert r.code == 0
    assert r.out.startswith("usage: brev always-ask <name> [--login <login>] [--field <field>] [--json]\n\n"
                            "Marks a Credential Always ask:")
