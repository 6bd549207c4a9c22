"""brev list end to end: the built program against the local vault."""
import json

import pytest

from agentmachine import Machine


@pytest.fixture
def lv(local_vault):
    agent, token = local_vault.new_agent()
    local_vault.agent, local_vault.token = agent, token
    return local_vault


def run_list(brev, lv, *args, **kw):
    env = {"BREVANE_SERVER": lv.url, "BREVANE_TOKEN": lv.token}
    return brev("list", *args, env=env, **kw)


def sent(lv, path):
    return [r for r in lv.requests if r.path == "/api" + path]


def test_answers_print_one_line_each_and_their_json(brev, lv, tmp_path):
    a = lv.asks
    a.add_credential("GitHub", group="Work \"dev\"")
    a.add_credential("Mail")
    a.allow(lv.agent, "GitHub", identity="me", expires_at="2026-01-02T03:04:05+02:00", access="write")
    a.allow(lv.agent, "Mail")
    a.allow(lv.agent, "Old", status="expired")
    a.answers_page_size = 1  # two pages and a last empty cursor
    # A connected machine: the stored token goes to the pinned origin.
    m = Machine(tmp_path, lv.double).connect()
    lv.tokens[m.token] = lv.agent
    r = brev("list", env=m.env())
    assert r.code == 0, r
    assert r.out == ("GitHub\tme\t2026-01-02T01:04:05Z\tuse and change\t\"Work \\\"dev\\\"\"\n"
                     "Mail\t*\t-\tuse\t-\n")
    assert r.err == ""
    assert [q.query for q in sent(lv, "/agent/grants")] == ["", "cursor=1", "cursor=2"]
    assert sent(lv, "/agent/grants")[0].header("Authorization") == "Bearer " + m.token
    r = run_list(brev, lv, "--json")
    assert r.code == 0, r
    assert r.out == ('{"credentials":[{"change":true,"credential":"GitHub","group":"Work \\"dev\\"","login":"me",'
                     '"until":"2026-01-02T01:04:05Z"},'
                     '{"change":false,"credential":"Mail","group":null,"login":null,"until":null}]}\n')


def test_no_answer_is_a_note_and_no_data(brev, lv):
    r = run_list(brev, lv)
    assert (r.code, r.out) == (0, "")
    assert r.err == "nothing answered yet: brev get <name> --reason \"<why>\" asks for a Credential\n"
    r = run_list(brev, lv, "--json")
    assert (r.code, r.out, r.err) == (0, '{"credentials":[]}\n', "")


@pytest.mark.parametrize("fault,message", [
    ("repeat", "list: the server repeated the pagination cursor"),
    ("endless", "list: the server did not finish paginating after 100 pages"),
    ("many", "list: the server returned more than 10000 answers"),
])
def test_paging_faults_end_with_nothing_on_stdout(brev, lv, fault, message):
    if fault == "many":
        lv.asks.answers_page_size = 4000
        for _ in range(10001):
            lv.asks.allow(lv.agent, "Mail")
    else:
        lv.asks.answers_fault = fault
    for args in ((), ("--json",)):
        r = run_list(brev, lv, *args)
        assert (r.code, r.out) == (1, ""), r
        if args:
            assert json.loads(r.err)["message"] == message
        else:
            assert r.err == f"error: {message}\nreason: unexpected\n"
    if fault == "endless":
        assert len(sent(lv, "/agent/grants")) == 200


def test_an_address_lists_each_login_and_how_to_ask(brev, lv):
    a = lv.asks
    a.add_credential("GitHub", addresses=["github.com"], logins={"me": ["password+totp"], "ci": ["api-key"]})
    a.add_credential("Deploy box", addresses=["*.github.com"], logins={"root": ["ssh-key"]})
    a.add_credential("Config", addresses=["github.com:443"], logins={None: ["config-file"]})
    a.add_credential("Bare", addresses=["github.com"])
    for name in ("GitHub", "Config", "Bare"):
        a.allow(lv.agent, name)
    r = run_list(brev, lv, "github.com")
    assert r.code == 0, r
    assert r.out == ("GitHub\tyours\tme\tpassword+totp\n"
                     "GitHub\tyours\tci\tapi-key\n"
                     "Config\tyours\t-\tfile\n"
                     "Bare\tyours\t-\t-\n")
    assert r.err == ""
    assert sent(lv, "/discovery")[0].query == "host=github.com"
    r = run_list(brev, lv, "api.github.com")
    assert r.out == "Deploy box\task first\t-\t-\n"
    assert r.err == ("note: this Agent may not use Deploy box yet; ask for it with: "
                     "brev get 'Deploy box' --reason \"<why>\"\n")
    r = run_list(brev, lv, "api.github.com", "--json")
    assert json.loads(r.out) == {"credentials": [
        {"credential": "Deploy box", "may_use": False, "ask": "brev get 'Deploy box' --reason \"<why>\""}]}
    assert r.err == ""
    r = run_list(brev, lv, "--json", "github.com")
    assert json.loads(r.out)["credentials"][0] == {"credential": "GitHub", "may_use": True, "logins": [
        {"login": "me", "fields": ["password", "totp"]}, {"login": "ci", "fields": ["api-key"]}]}
    assert json.loads(r.out)["credentials"][1] == {"credential": "Config", "may_use": True,
                                                   "logins": [{"login": "-", "fields": ["file"]}]}


def test_nothing_found_is_a_note_and_exit_zero(brev, lv):
    r = run_list(brev, lv, "nowhere.example")
    assert (r.code, r.out, r.err) == (0, "", "no Credential is for nowhere.example\n")
    r = run_list(brev, lv, "nowhere.example", "--json")
    assert (r.code, r.out, r.err) == (0, '{"credentials":[]}\n', "")
    r = run_list(brev, lv, "--group", "Nobody")
    assert (r.code, r.out, r.err) == (0, "", "no Credential is in the Group \"Nobody\"\n")


def test_a_group_lists_its_credentials_as_an_address_does(brev, lv):
    lv.asks.add_credential("A", logins={"me": ["password"]}, group="Work")
    lv.asks.add_credential("B", group="Work")
    lv.asks.add_credential("C", group="Home")
    lv.asks.allow(lv.agent, "A")
    r = run_list(brev, lv, "--group", "Work")
    assert (r.code, r.out) == (0, "A\tyours\tme\tpassword\nB\task first\t-\t-\n"), r
    assert sent(lv, "/discovery")[0].query == "group=Work"


def test_an_address_the_service_refuses_is_a_usage_error(brev, lv):
    r = run_list(brev, lv, "https://github.com/")
    assert (r.code, r.out) == (2, ""), r
    assert "reason: usage" in r.err


@pytest.mark.parametrize("args,message", [
    (("a.example", "b.example"), "list: at most one non-empty <address>"),
    ((" ",), "list: at most one non-empty <address>"),
    (("a.example", "--group", "Work"), "list: an <address> or --group <name>, not both"),
    (("--group", ""), "list: --group needs the Group's name"),
    (("--group", " "), "list: --group needs the Group's name"),
    (("--timeout", "-1"), "list: --timeout must be a positive number of seconds"),
    (("--token", "literal"), "a literal --token value puts the access token in argv and shell history, so it is "
                             "not accepted: use BREVANE_TOKEN, --token @<file> (mode 0600) or --token - (one line "
                             "on stdin)"),
])
def test_usage_refusals_ask_nothing(brev, lv, args, message):
    r = run_list(brev, lv, *args)
    assert (r.code, r.out) == (2, ""), r
    assert r.err == f"error: {message}\nreason: usage\n"
    assert lv.requests == []


def test_names_that_do_not_print_are_quoted_in_text_and_kept_in_json(brev, lv):
    a = lv.asks
    a.add_credential("Evil\tname\nforged\tline", addresses=["x.example"], logins={"a\x1b[31mb": ["password"]})
    a.add_credential("Other\u2028one", addresses=["x.example"])
    a.add_credential("Plain é name", addresses=["x.example"], logins={"me": ["password"]})
    a.allow(lv.agent, "Evil\tname\nforged\tline")
    a.allow(lv.agent, "Plain é name")
    r = run_list(brev, lv, "x.example")
    assert r.code == 0, r
    assert r.out == ('"Evil\\tname\\nforged\\tline"\tyours\t"a\\x1b[31mb"\tpassword\n'
                     '"Other\\u2028one"\task first\t-\t-\n'
                     "Plain é name\tyours\tme\tpassword\n")
    assert r.err == ("note: this Agent may not use \"Other\\u2028one\" yet; ask for it with: "
                     "brev get 'Other\\u2028one' --reason \"<why>\"\n")
    r = run_list(brev, lv, "x.example", "--json")
    creds = json.loads(r.out)["credentials"]
    assert creds[0]["credential"] == "Evil\tname\nforged\tline"
    assert creds[0]["logins"][0]["login"] == "a\x1b[31mb"
    assert creds[1]["ask"] == "brev get 'Other\u2028one' --reason \"<why>\""
    lv.asks.answers.clear()
    a.allow(lv.agent, "Evil\tname\nforged\tline", identity="x\ry")
    r = run_list(brev, lv)
    assert r.out == '"Evil\\tname\\nforged\\tline"\t"x\\ry"\t-\tuse\t-\n'
