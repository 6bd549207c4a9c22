"""brev group end to end: the organizing window (read, one Ask, read again), the five verbs against the local
vault's organizing routes, names compared ignoring case, Group names always quoted in text, and names from the
service that would break the tab-separated output shown in their quoted form."""
import datetime as dt
import json

import pytest

import conftest
from agentmachine import Machine
from http_double.server import json_reply, problem

NOT_NOW = "group: this Agent may not organize the Credentials now"
ENDED = ("The 15 minutes this Agent was allowed to organize your Credentials ended before it could, so nothing "
         "was changed.")


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.on(tmp_path, lv).connect()
    agent = lv.tokens[m.token]
    return lv, m, agent


@pytest.fixture
def opened(setup):
    """An open window over two Groups and three Credentials."""
    lv, m, agent = setup
    lv.asks.add_credential("db-prod", addresses=["db.example.com:5432"], group="Acme")
    lv.asks.add_credential("GitHub", addresses=["github.com", "*.github.com"], group="Acme")
    lv.asks.add_credential("Mail", group="Ärzte")
    lv.organizing.add_group("Acme")
    lv.organizing.add_group("Ärzte")
    lv.organizing.add_group("Empty")
    lv.organizing.open(agent)
    return lv, m, agent


def run(brev, m, *args, **env):
    return conftest.run(brev, m, "group", *args, **env)


def error_json(r) -> dict:
    """The one JSON error line, after any Ask announcements."""
    lines = [line for line in r.err.splitlines() if line.startswith("{")]
    assert len(lines) == 1, r
    return json.loads(lines[0])


def group_names(lv) -> list:
    return [g.name for g in lv.organizing.groups]


def writes(lv) -> list:
    return [r for r in lv.requests if r.path.startswith("/api/agent/organizing/") and r.method != "GET"]


# ---- usage ----

def test_group_alone_prints_the_usage_on_stderr_and_help_on_stdout(brev, setup):
    _, m, _ = setup
    r = run(brev, m)
    assert r.code == 2 and r.out == ""
    assert r.err.startswith("usage: brev group list\n") and r.err.endswith("reason: usage\n")
    for word in ("-help", "help", "--help", "-h"):
        r = run(brev, m, word)
        assert r.code == 0 and r.err == "" and r.out.startswith("usage: brev group list\n"), r
        assert "Exit codes: 0 done" in r.out and r.out.endswith("read_only.\n")


def test_an_unknown_verb_is_judged_after_the_flags_so_json_holds(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "frobnicate", "--json")
    assert r.code == 2 and r.out == ""
    err = error_json(r)
    assert err["reason"] == "usage"
    assert err["message"] == 'group: unknown subcommand "frobnicate": list, create, rename, delete or move'
    assert lv.requests == []


@pytest.mark.parametrize("args,message", [
    (["list", "x"], "group list takes no name"),
    (["create"], "group create takes exactly one name"),
    (["rename", "Acme"], "group rename takes the Group's name and its new name"),
    (["delete", "a", "b"], "group delete takes exactly one name"),
    (["create", "a" * 41], "group create: A Group name you write is at most 40 characters of letters and digits "
                           "(any script), spaces and . _ - & /"),
    (["create", "   "], "group create: A Group name you write is at most 40 characters of letters and digits "
                        "(any script), spaces and . _ - & /"),
    (["rename", "Acme", "Acme, Inc"], "group rename: A Group name you write is at most 40 characters of letters "
                                      "and digits (any script), spaces and . _ - & /"),
    (["rename", "  ", "Acme"], "group rename: a name must be nonblank and at most 200 characters"),
    (["delete", "x" * 201], "group delete: a name must be nonblank and at most 200 characters"),
    (["move", "db-prod", "--to", "Acme", "--none"], "group move: --to <group> or --none, one of them"),
    (["move", "db-prod"], "group move: --to <group> or --none, one of them"),
    (["move", "db-prod", "--to", ""], "group move: --to needs the Group's name"),
    (["move", "db-prod", "--to", "", "--none"], "group move: --to <group> or --none, one of them"),
    (["list", "--timeout", "-1"], "group list: --timeout must not be negative"),
    (["list", "--ask", "wap_nope"], "group list: --ask requires a canonical Write Approval id"),
])
def test_usage_refusals_ask_nothing_of_the_service(brev, setup, args, message):
    lv, m, _ = setup
    r = run(brev, m, *args, "--json")
    assert r.code == 2 and r.out == "", r
    err = error_json(r)
    assert (err["reason"], err["message"]) == ("usage", message)
    assert lv.requests == []


def test_a_flag_only_move_has_is_refused_by_the_other_verbs(brev, setup):
    _, m, _ = setup
    r = run(brev, m, "list", "--none")
    assert r.code == 2
    assert r.err.startswith("brev group list: flag provided but not defined: -none\n")


# ---- the organizing window ----

@pytest.mark.parametrize("args", [
    ["list"], ["create", "Acme"], ["rename", "Acme", "Ops"], ["delete", "Acme"], ["move", "db-prod", "--none"],
])
def test_a_closed_window_without_reason_is_a_usage_failure_for_every_verb(brev, setup, args):
    lv, m, _ = setup
    r = run(brev, m, *args)
    assert r.code == 2 and r.out == "", r
    assert f"error: {NOT_NOW}\n" in r.err
    assert ('hint: run the same command with --reason "<why>": the person you work for is asked to let this Agent '
            "organize for 15 minutes") in r.err
    assert lv.writeapprovals.filed == []
    assert lv.organizing.reads == 1 and writes(lv) == []


def test_with_a_reason_one_ask_opens_the_window_and_the_verb_runs(brev, setup):
    lv, m, agent = setup
    lv.asks.add_credential("db-prod", addresses=["db.example.com"])
    lv.writeapprovals.states = ["pending", "approved"]
    r = run(brev, m, "create", "Acme", "--reason", "sort by customer", "--wait", "10m")
    assert r.code == 0, r
    assert r.out == 'created "Acme"\n'
    [ask] = lv.writeapprovals.filed
    assert ask.proposal == {"act": "organize"} and ask.note == "sort by customer" and 599 <= ask.wait <= 600
    assert r.err.count(f"Ask {ask.id}") == 1
    assert lv.organizing.reads == 2 and group_names(lv) == ["Acme"]
    # The window stays open: the next command asks nothing.
    r = run(brev, m, "move", "db-prod", "--to", "acme")
    assert r.code == 0 and r.out == 'moved db-prod to "Acme"\n', r
    assert len(lv.writeapprovals.filed) == 1
    # And status shows until when.
    r = brev("status", env=m.env(TZ="UTC"))
    until = lv.organizing.windows[agent.id].strftime("%Y-%m-%d %H:%M")
    assert f"organizing: until {until}\n" in r.out, r


def test_a_window_still_closed_after_the_yes_ends_organizing_ended(brev, setup):
    lv, m, _ = setup
    lv.organizing.yes_opens = False
    r = run(brev, m, "list", "--reason", "tidy up", "--json")
    assert r.code == 5 and r.out == "", r
    err = error_json(r)
    assert (err["reason"], err["error"], err["message"]) == ("no_answer", "organizing_ended", ENDED)
    assert err["hint"] == 'Ask again: run the same command with --reason "<why>".'
    assert len(lv.writeapprovals.filed) == 1 and lv.organizing.reads == 2


@pytest.mark.parametrize("state,reason,code", [
    ("denied", "denied", "approval_denied"),
    ("timed_out", "no_answer", "approval_timeout"),
])
def test_no_or_no_answer_to_the_organizing_ask_changes_nothing(brev, setup, state, reason, code):
    lv, m, _ = setup
    lv.writeapprovals.states = ["pending", state]
    r = run(brev, m, "create", "Acme", "--reason", "tidy up", "--json")
    assert r.code == 5, r
    err = error_json(r)
    assert (err["reason"], err["error"]) == (reason, code)
    assert lv.organizing.reads == 1 and writes(lv) == []


def test_an_answer_that_is_not_an_ask_to_organize_changes_nothing(brev, setup):
    lv, m, _ = setup
    cred = lv.asks.add_credential("db-prod")
    lv.writeapprovals.alter = lambda intent: {"act": "target_delete", "target_id": cred.target.id,
                                              "target_name": "db-prod"}
    r = run(brev, m, "list", "--reason", "tidy up")
    assert r.code == 1 and r.out == "", r
    assert "error: the Ask's answer is not an Ask to organize; nothing was changed\n" in r.err
    assert lv.organizing.reads == 1


def test_no_wait_prints_the_ask_and_ask_goes_on_once_it_is_answered(brev, setup):
    lv, m, _ = setup
    lv.writeapprovals.states = ["pending"]
    r = run(brev, m, "create", "Acme", "--reason", "tidy up", "--no-wait")
    assert r.code == 0, r
    [ask] = lv.writeapprovals.filed
    assert r.out == ask.id + "\n"
    assert writes(lv) == []
    lv.writeapprovals.answer(ask.id, "approved")
    r = run(brev, m, "create", "Acme", "--ask", ask.id)
    assert r.code == 0 and r.out == 'created "Acme"\n', r
    assert len(lv.writeapprovals.filed) == 1 and group_names(lv) == ["Acme"]


def test_a_consumed_organizing_ask_resumed_with_ask_counts_as_yes(brev, setup):
    lv, m, agent = setup
    lv.writeapprovals.states = ["pending"]
    r = run(brev, m, "list", "--reason", "tidy up", "--no-wait")
    [ask] = lv.writeapprovals.filed
    # The person's yes opened a window that another run spent; it is consumed, the window opens as brev reads it.
    lv.writeapprovals.answer(ask.id, "consumed")
    lv.organizing.opened.add(ask.id)
    lv.double.on_arrival(lambda rec: lv.organizing.open(agent) if rec.path.endswith(ask.id) else None)
    r = run(brev, m, "list", "--ask", ask.id)
    assert r.code == 0, r
    assert r.out == "\n" and "organizing until " in r.err
    assert lv.organizing.reads == 3 and len(lv.writeapprovals.filed) == 1


def test_a_window_that_ends_between_the_read_and_the_write_is_asked_for_once(brev, opened):
    lv, m, _ = opened
    lv.organizing.close_before_write = 1
    r = run(brev, m, "delete", "Empty", "--reason", "tidy up")
    assert r.code == 0 and r.out == 'deleted "Empty"\n', r
    assert len(lv.writeapprovals.filed) == 1 and lv.organizing.reads == 2
    assert [w.method for w in writes(lv)] == ["DELETE", "DELETE"]

    lv.organizing.close_before_write = 1
    r = run(brev, m, "create", "Ops")
    assert r.code == 2 and NOT_NOW in r.err, r
    assert "Ops" not in group_names(lv)


@pytest.mark.parametrize("reply,reason,exit_code", [
    (problem(500, "internal", "Server error"), "outcome_unknown", 1),
    (problem(409, "conflict", "Conflict", "a Group of that name exists"), "conflict", 1),
    (problem(422, "validation", "Invalid Group name", "no"), "usage", 2),
])
def test_a_failed_group_write_is_reported_and_never_filed_again(brev, opened, reply, reason, exit_code):
    lv, m, _ = opened
    lv.double.script("POST", "/agent/organizing/groups", reply)
    r = run(brev, m, "create", "Ops", "--json")
    assert r.code == exit_code and r.out == "", r
    assert error_json(r)["reason"] == reason
    assert "Ops" not in group_names(lv) and lv.writeapprovals.filed == []
    assert lv.organizing.reads == 1


# ---- the verbs ----

def test_list_prints_groups_a_blank_line_and_credentials(brev, opened):
    lv, m, _ = opened
    lv.asks.add_credential("Stray")
    lv.organizing.member[lv.asks.credentials["Stray"].target.id] = "grp_" + "a" * 32  # names no Group
    r = run(brev, m, "list", TZ="Asia/Kolkata")
    assert r.code == 0, r
    assert r.out == ('"Acme"\t2\n"Ärzte"\t1\n"Empty"\t0\n'
                     "\n"
                     'db-prod\tdb.example.com:5432\t"Acme"\n'
                     'GitHub\tgithub.com *.github.com\t"Acme"\n'
                     'Mail\t-\t"Ärzte"\n'
                     "Stray\t-\t-\n")
    until = dt.datetime.strptime(lv.organizing.windows[lv.tokens[m.token].id].strftime("%H:%M"), "%H:%M")
    local = (until + dt.timedelta(hours=5, minutes=30)).strftime("%H:%M")
    assert r.err == f"organizing until {local}\n"


def test_list_json_keeps_every_list_and_nulls(brev, opened):
    lv, m, agent = opened
    lv.asks.add_credential("Stray")
    r = run(brev, m, "list", "--json")
    assert r.code == 0 and r.err == "", r
    got = json.loads(r.out)
    assert list(got) == ["until", "groups", "credentials"]
    assert got["until"] == lv.organizing.windows[agent.id].strftime("%Y-%m-%dT%H:%M:%SZ")
    assert got["groups"] == [{"group": "Acme", "credentials": 2}, {"group": "Ärzte", "credentials": 1},
                             {"group": "Empty", "credentials": 0}]
    assert got["credentials"] == [
        {"credential": "db-prod", "addresses": ["db.example.com:5432"], "group": "Acme"},
        {"credential": "GitHub", "addresses": ["github.com", "*.github.com"], "group": "Acme"},
        {"credential": "Mail", "addresses": [], "group": "Ärzte"},
        {"credential": "Stray", "addresses": [], "group": None},
    ]


def test_list_without_groups_starts_with_the_blank_line(brev, setup):
    lv, m, agent = setup
    lv.asks.add_credential("db-prod")
    lv.organizing.open(agent)
    r = run(brev, m, "list")
    assert r.code == 0 and r.out == "\ndb-prod\t-\t-\n", r
    r = run(brev, m, "list", "--json")
    assert json.loads(r.out)["groups"] == []


def test_create_rename_and_delete_in_text_and_json(brev, opened):
    lv, m, _ = opened
    r = run(brev, m, "create", "  R&D / Ops  ")
    assert r.code == 0 and r.out == 'created "R&D / Ops"\n', r
    assert lv.organizing.created == ["R&D / Ops"]
    r = run(brev, m, "rename", "r&d / ops", "Research", "--json")
    assert r.code == 0 and json.loads(r.out) == {"group": "Research", "was": "R&D / Ops"}, r
    r = run(brev, m, "rename", "ACME", "Acme GmbH")
    assert r.code == 0 and r.out == 'renamed "Acme" to "Acme GmbH"\n', r
    assert lv.asks.credentials["db-prod"].group == "Acme GmbH"
    r = run(brev, m, "delete", "acme gmbh")
    assert r.code == 0 and r.out == 'deleted "Acme GmbH"\n', r
    assert r.err == "Its 2 Credentials are in no Group now; none was deleted.\n"
    assert lv.asks.credentials["db-prod"].group is None and "db-prod" in lv.asks.credentials
    r = run(brev, m, "delete", "ärzte", "--json")
    assert r.code == 0 and json.loads(r.out) == {"deleted": "Ärzte", "credentials": 1} and r.err == "", r
    assert group_names(lv) == ["Empty", "Research"]


def test_renaming_a_group_to_another_case_of_its_name_is_allowed(brev, opened):
    lv, m, _ = opened
    r = run(brev, m, "rename", "Acme", "ACME")
    assert r.code == 0 and r.out == 'renamed "Acme" to "ACME"\n', r
    assert lv.organizing.renamed == [("Acme", "ACME")]


@pytest.mark.parametrize("args,reason,message", [
    (["create", "acme"], "conflict", 'a Group "acme" exists already'),
    (["rename", "Empty", "ACME"], "conflict", 'a Group "ACME" exists already'),
    (["rename", "Nope", "Other"], "not_found", 'no Group "Nope" in this Account'),
    (["delete", "Nope"], "not_found", 'no Group "Nope" in this Account'),
    (["move", "db-prod", "--to", "Nope"], "not_found", 'no Group "Nope" in this Account'),
    (["move", "no such thing", "--none"], "not_found", "no Credential 'no such thing' in this Account"),
])
def test_taken_and_missing_names_end_before_any_write(brev, opened, args, reason, message):
    lv, m, _ = opened
    r = run(brev, m, *args)
    assert r.code == (1 if reason == "conflict" else 2), r
    assert f"error: {message}\n" in r.err and f"reason: {reason}\n" in r.err
    assert writes(lv) == [] and group_names(lv) == ["Acme", "Ärzte", "Empty"]


def test_move_into_a_group_and_out_of_any(brev, opened):
    lv, m, _ = opened
    r = run(brev, m, "move", "DB-PROD", "--to", "empty")
    assert r.code == 0 and r.out == 'moved db-prod to "Empty"\n', r
    assert lv.organizing.moved == [("db-prod", "Empty")]
    r = run(brev, m, "move", "github", "--none", "--json")
    assert r.code == 0 and json.loads(r.out) == {"credential": "GitHub", "group": None}, r
    body = [w for w in writes(lv) if w.method == "PUT"][-1].json()
    assert body == {"group_id": None}
    r = run(brev, m, "move", "mail", "--none")
    assert r.out == "moved Mail to no Group\n"


# ---- names written by others ----

def test_group_names_are_quoted_in_text_and_plain_in_json(brev, setup):
    lv, m, agent = setup
    hostile = 'Say "hi"\n\x1b[2Jnow'
    lv.asks.add_credential("db-prod", group=hostile)
    lv.organizing.open(agent)
    r = run(brev, m, "list")
    assert r.code == 0, r
    assert r.out == '"Say \\"hi\\"\\n\\x1b[2Jnow"\t1\n\ndb-prod\t-\t"Say \\"hi\\"\\n\\x1b[2Jnow"\n'
    r = run(brev, m, "list", "--json")
    assert json.loads(r.out)["groups"] == [{"group": hostile, "credentials": 1}]
    r = run(brev, m, "move", "db-prod", "--to", "Say \"hi\" now")
    assert r.code == 2 and 'no Group "Say \\"hi\\" now" in this Account' in r.err


HOSTILE = ["evil\tname", "two\nlines", "\x1b[31mred", " edge", "bidi\u202eeman"]


def test_credential_names_that_would_break_the_output_are_quoted(brev, setup):
    lv, m, agent = setup
    names = HOSTILE
    for n in names:
        lv.asks.add_credential(n, addresses=["a.example\tb"])
    lv.asks.add_credential("plain-name")
    lv.organizing.open(agent)
    r = run(brev, m, "list")
    assert r.code == 0, r
    lines = r.out.split("\n")
    assert lines[0] == "" and lines[-1] == ""
    rows = lines[1:-1]
    assert len(rows) == len(names) + 1
    assert rows[0] == '"evil\\tname"\t"a.example\\tb"\t-'
    assert rows[1].startswith('"two\\nlines"\t')
    assert rows[2].startswith('"\\x1b[31mred"\t')
    assert rows[3].startswith('" edge"\t')
    assert rows[4].startswith('"bidi\\u202eeman"\t')
    assert rows[-1] == "plain-name\t-\t-"
    assert all(row.count("\t") == 2 for row in rows) and "\x1b" not in r.out
    r = run(brev, m, "list", "--json")
    assert [c["credential"] for c in json.loads(r.out)["credentials"]] == names + ["plain-name"]


def test_move_prints_the_answered_credential_name_quoted_when_it_is_hostile(brev, opened):
    lv, m, _ = opened
    target = lv.asks.credentials["db-prod"].target.id
    lv.double.script("PUT", f"/agent/organizing/targets/{target}/group",
                     json_reply(200, {"id": target, "name": "db-prod\n\x1b[1mroot", "matchers": None,
                                      "group_id": None}))
    r = run(brev, m, "move", "db-prod", "--none")
    assert r.code == 0 and r.out == 'moved "db-prod\\n\\x1b[1mroot" to no Group\n', r
    r = run(brev, m, "move", "db-prod", "--none", "--json")
    assert json.loads(r.out)["credential"] == "db-prod\n\x1b[1mroot"
