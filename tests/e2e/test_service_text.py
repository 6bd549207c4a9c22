"""Text from the service on a terminal, end to end against the local vault: names that hold control sequences
are printed quoted in status, the header of get --with and the lines of an Ask, so that none of them reaches
the terminal bare or forges a line; an Ask id, a connect link or code that holds one is refused before it is
shown, and a field type outside those brev opens is refused before anything is handed over. JSON output
keeps the names as the service sent them."""
import json
import re

import pytest

import conftest
from agentmachine import Machine
from test_connect import connect, files

# A window title, a screen clear, a forged error line, a forged column.
HOSTILE = ["\x1b]0;owned\x07", "\x1b[2J", "\nerror: fake", "\tforged"]


def assert_clean(text):
    """No control character but the layout's own newlines and tabs, and no line that a name forged."""
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]", text), repr(text)
    assert not any(line.startswith("error: fake") for line in text.splitlines()), repr(text)


def columns(line):
    return line.split("\t")


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("GitHub", addresses=["github.com"], logins={"me": ["password"]})
    lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
    lv.values.set("GitHub", "me", "password", b"hunter2", readers=[agent])
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_abc", readers=[agent])
    lv.asks.allow(agent, "GitHub")
    lv.asks.allow(agent, "Stripe")
    return lv, m, agent


def run(brev, m, *args):
    return conftest.run(brev, m, *args, TZ="UTC")


@pytest.mark.parametrize("hostile", HOSTILE)
def test_status_quotes_agent_and_account_names(brev, setup, hostile):
    lv, m, _ = setup
    lv.connection.agent_state[m.agent_id] = {"display_name": "laptop" + hostile}
    lv.connection.tenant_name = "Acme" + hostile
    r = run(brev, m, "status")
    assert r.code == 0, r
    assert_clean(r.out + r.err)
    lines = r.out.splitlines()
    assert lines[0].startswith('agent:   "laptop') and lines[0].endswith(f'" ({m.agent_id})')
    assert lines[1].startswith('account: "Acme') and lines[2].startswith("state:")
    got = json.loads(run(brev, m, "status", "--json").out)
    assert got["agent"]["display_name"] == "laptop" + hostile and got["account"]["display_name"] == "Acme" + hostile


@pytest.mark.parametrize("hostile", HOSTILE)
def test_get_with_header_quotes_served_names(brev, setup, hostile):
    lv, m, _ = setup
    lv.asks.served_names = {"Stripe": "Stripe" + hostile, "ops": "ops" + hostile}
    r = run(brev, m, "get", "Stripe", "--with", "GitHub")
    assert r.code == 0, r
    assert_clean(r.out + r.err)
    head, field, blank, head2, field2 = r.out.splitlines()
    assert len(columns(head)) == 3 and columns(head)[2] == "api-key"
    assert columns(head)[0].startswith('"Stripe') and columns(head)[1].startswith('"ops')
    assert field == "api-key\tsk_live_abc" and blank == "" and head2 == "GitHub\tme\tpassword"
    got = json.loads(run(brev, m, "get", "Stripe", "--with", "GitHub", "--json", "--again").out)
    assert got["credentials"][0]["credential"] == "Stripe" + hostile
    assert got["credentials"][0]["login"] == "ops" + hostile


@pytest.mark.parametrize("hostile", HOSTILE)
def test_ask_lines_quote_a_name_the_service_resolved(brev, setup, hostile):
    lv, m, _ = setup
    name = "GitHub" + hostile
    lv.asks.credentials[name] = lv.asks.credentials.pop("GitHub")
    lv.asks.credentials[name].name = name
    lv.asks.answers.clear()
    lv.asks.grant_request_states = ["pending", "approved"]
    r = run(brev, m, "get", "github.com", "--reason", "deploy")
    assert r.code == 0, r
    assert r.out == "hunter2\n"
    assert_clean(r.err)
    assert re.search(r'^asked for "GitHub.*" \(ask greq_\w+\); waiting', r.err, re.M), r.err
    assert re.search(r'^the answer for "GitHub.*" is yes$', r.err, re.M), r.err


@pytest.mark.parametrize("kind", ["retrieval", "grant"])
@pytest.mark.parametrize("hostile", HOSTILE)
def test_an_ask_id_holding_a_control_character_is_refused(brev, setup, kind, hostile):
    lv, m, agent = setup
    lv.asks.answers.clear()
    if kind == "retrieval":
        lv.asks.allow(agent, "Stripe", ask=["pending", "approved"])
    lv.asks.ask_ids = [("rap_" if kind == "retrieval" else "greq_") + "abc" + hostile]
    r = run(brev, m, "get", "Stripe", "--reason", "deploy", "--no-wait")
    assert r.code == 1, r
    assert r.out == ""
    assert_clean(r.err)
    assert "error: malformed server response: the Ask id holds a character that does not print\n" in r.err
    assert "reason: unexpected\n" in r.err and "abc" not in r.err


def test_a_field_type_outside_those_brev_opens_is_refused(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.on(tmp_path, lv).connect()   # no signing pin: nothing vouches for the field's type
    agent = lv.tokens[m.token]
    lv.asks.add_credential("Conf", logins={"app": ["api-key"]})
    lv.values.set("Conf", "app", "api-key", b"sk_live_abc", readers=[agent])
    lv.asks.allow(agent, "Conf")
    lv.values.served_types = {"api-key": "ssh-key\x1b[2J"}
    r = run(brev, m, "get", "Conf")
    assert r.code == 1, r
    assert r.out == ""
    assert_clean(r.err)
    assert "which this build does not open (stage: payload)" in r.err and "reason: integrity\n" in r.err
    assert not (m.dir / "deliveries").exists() or list((m.dir / "deliveries").iterdir()) == []


@pytest.mark.parametrize("member", ["user_code", "verification_uri_complete"])
@pytest.mark.parametrize("hostile", HOSTILE)
def test_a_connect_link_or_code_holding_a_control_character_is_refused(tmp_path, local_vault, member, hostile):
    lv = local_vault
    home, conf = tmp_path / "home", tmp_path / "conf"
    home.mkdir()
    origin = lv.url.rsplit("/api", 1)[0]
    lv.connection.start_overrides = {"user_code": "ABCD" + hostile} if member == "user_code" else {
        "verification_uri_complete": origin + "/connect/ABCD" + hostile}
    run = connect(home, conf, lv).finish()
    assert run.code == 1, run.err
    assert run.out == ""
    assert_clean(run.err)
    what = "code" if member == "user_code" else "link"
    assert f"error: malformed server response: the connect {what} holds a character that does not print\n" in run.err
    assert "reason: unexpected\n" in run.err
    assert [n for n in files(conf) if not n.startswith(".")] == []
