"""brev rotate and brev delete by name, end to end against the local vault: the name (with --login and
--field) is resolved to one Secret or one vault node from the service's answer, then the rotation steps and the
deletes by id do the write under the person's write Ask. Every staged version goes through the double's write
verifier; every refusal of the command line or of the resolution comes before anything is asked."""
import json
import re

import pytest

from agentmachine import Machine
from conftest import run
from http_double.server import json_reply, problem


@pytest.fixture
def setup(tmp_path, local_vault):
    m = Machine.pinned(tmp_path, local_vault)
    return local_vault, m, local_vault.tokens[m.token]


@pytest.fixture
def owner_setup(tmp_path, local_vault):
    """A machine whose Agent owns its Tenant: deletes and stages by name point to the commands by id."""
    return local_vault, Machine.tenant_owner(tmp_path, local_vault), local_vault.vault.tenant.owner


def requests(lv, method, suffix):
    return [r for r in lv.requests if r.method == method and r.path.endswith(suffix)]


def login_of(cred, name):
    return next(i for i in cred.target.identities.values() if i.name == name)


def method_of(cred, login, method_type):
    return next(m for m in login_of(cred, login).methods.values() if m.method_type == method_type)


def secret_of(cred, login, method_type, secret_type=None):
    return method_of(cred, login, method_type).secrets[secret_type or method_type]


def last_error(r):
    return json.loads(r.err.strip().splitlines()[-1])


# ---- rotate: the three verbs by name ----

def test_stage_promote_and_discard_by_name(brev, setup):
    lv, m, _ = setup
    cred = lv.asks.add_credential("Deploy", logins={"ops": ["password"]})
    secret = secret_of(cred, "ops", "password")
    lv.writeapprovals.states = ["pending", "approved"]
    r = run(brev, m, "rotate", "stage", "Deploy", "--reason", "rotate the deploy password", stdin=b"new-pass")
    assert (r.code, r.out) == (0, f"{secret.id}\t2\tstage\n"), r
    assert "Ask wap_" in r.err
    (version, got), = lv.secretwrites.stored[secret.id]
    assert (version, got.plaintext) == (2, b"new-pass")
    ask = lv.writeapprovals.filed[0]
    assert ask.proposal["act"] == "secret_stage" and ask.note == "rotate the deploy password"
    assert 890 <= ask.wait <= 900

    r = run(brev, m, "rotate", "promote", "deploy", "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"secret_id": secret.id, "version": 2, "action": "promote"}
    assert lv.secretwrites.state(secret)["version"] == 2

    lv.writeapprovals.states = ["approved"]
    r = run(brev, m, "rotate", "stage", "Deploy", "--field", "password", "--generate", "--reason", "again")
    assert (r.code, r.out) == (0, f"{secret.id}\t3\tstage\n"), r
    # An empty reason is no reason, and promote and discard take a negative time-out as the default.
    r = run(brev, m, "rotate", "discard", "Deploy", "--login", "OPS", "--reason", "", "--timeout", "-1")
    assert (r.code, r.out) == (0, f"{secret.id}\t3\tdiscard\n"), r
    st = lv.secretwrites.state(secret)
    assert (st["version"], st["staged"]) == (2, None)
    assert len(lv.writeapprovals.filed) == 2  # promote and discard ask nothing


def test_promote_with_the_token_on_stdin(brev, setup):
    lv, m, agent = setup
    cred = lv.asks.add_credential("Deploy", logins={"ops": ["api-key"]})
    secret = secret_of(cred, "ops", "api-key")
    lv.secretwrites.state(secret).update({"next": 3, "staged": {"version": 2, "by": agent.id,
                                                                "at": "2026-05-01T10:00:00Z"}})
    r = brev("rotate", "promote", "Deploy", "--token", "-", stdin=(m.token + "\n").encode(),
             env={"BREVANE_CONFIG_DIR": str(m.dir), "BREVANE_SERVER": lv.url, "BREV_TEST_FAST_CLOCK": "1"})
    assert (r.code, r.out) == (0, f"{secret.id}\t2\tpromote\n"), r


@pytest.mark.parametrize("mine, code, reason", [(True, 2, "own_rotation"), (False, 1, "conflict")])
def test_a_staged_candidate_blocks_a_stage_before_anything_is_asked(brev, setup, mine, code, reason):
    lv, m, agent = setup
    cred = lv.asks.add_credential("Deploy", logins={"ops": ["password"]})
    secret = secret_of(cred, "ops", "password")
    stager = agent.id if mine else "agt_" + "y" * 32
    lv.secretwrites.state(secret).update({"next": 3, "staged": {"version": 2, "by": stager,
                                                                "at": "2026-05-01T10:00:00Z"}})
    r = run(brev, m, "rotate", "stage", "Deploy", "--reason", "x", "--json", stdin=b"never-read")
    assert r.code == code, r
    err = last_error(r)
    assert (err["reason"], err["error"]) == (reason, "rotation_in_flight")
    assert lv.writeapprovals.filed == [] and secret.id not in lv.secretwrites.stored


def test_ask_on_a_stage_decided_meanwhile_ends_with_the_answer_before_the_secret_is_read(brev, setup):
    lv, m, _ = setup
    lv.asks.add_credential("Deploy", logins={"ops": ["password"]})
    lv.writeapprovals.states = ["pending"]
    r = run(brev, m, "rotate", "stage", "Deploy", "--reason", "x", "--no-wait", stdin=b"new-pass")
    assert r.code == 0, r
    wap = r.out.strip()
    assert re.fullmatch(r"wap_[a-z2-7]{32}", wap)
    lv.writeapprovals.answer(wap, "denied")
    before = len(lv.requests)
    r = run(brev, m, "rotate", "stage", "Deploy", "--reason", "x", "--ask", wap, stdin=b"new-pass")
    assert r.code == 5, r
    assert r.out == ""
    assert f"The write Ask {wap} was answered No, so nothing was saved or changed." in r.err
    later = lv.requests[before:]
    assert not [x for x in later if x.path.endswith("/write-context") or x.path.endswith("/staged-version")]


# ---- rotate: resolving the name to one Secret ----

def several_logins(lv):
    lv.asks.add_credential("Mail", logins={"Work": ["password"], "home": ["password"]})


def no_logins(lv):
    lv.asks.add_credential("Empty")


def two_passwords(lv):
    lv.asks.add_credential("Twice", logins={"me": ["password", "password+totp"]})


def password_and_code(lv):
    lv.asks.add_credential("GitHub", logins={"me": ["password+totp"]})


def only_a_passphrase(lv):
    cred = lv.asks.add_credential("Keys", logins={"me": ["ssh-key"]})
    with lv.lock:
        del method_of(cred, "me", "ssh-key").secrets["ssh-key"]


def no_methods(lv):
    cred = lv.asks.add_credential("Bare", logins={"me": ["password"]})
    with lv.lock:
        login_of(cred, "me").methods.clear()


@pytest.mark.parametrize("make, args, code, reason, message", [
    (several_logins, ["Mail"], 2, "ambiguous", "rotate promote: Mail has several logins; pick one with --login: "
                                               "Work, home"),
    (several_logins, ["Mail", "--login", "ops"], 2, "not_found", "no login ops in Mail that this Agent may use"),
    (no_logins, ["Empty"], 2, "not_found", "no login '' in Empty that this Agent may use"),
    (password_and_code, ["GitHub", "--field", "api-key"], 2, "not_found", "no api-key field in GitHub (login me)"),
    (password_and_code, ["GitHub", "--field", "file"], 2, "not_found", "no file field in GitHub (login me)"),
    (password_and_code, ["GitHub"], 2, "ambiguous", "rotate promote: GitHub (login me) holds several fields; pick "
                                                    "one with --field: password, totp"),
    (two_passwords, ["Twice", "--field", "password"], 2, "ambiguous",
     "rotate promote: Twice (login me) holds the password field twice, so brev cannot tell which one you mean; "
     "nothing was asked or changed"),
    (two_passwords, ["Twice"], 2, "ambiguous", "holds several fields; pick one with --field: password, password, "
                                               "totp"),
    (only_a_passphrase, ["Keys"], 2, "not_found", "Keys (login me) holds no field"),
    (no_methods, ["Bare"], 2, "not_found", "Bare (login me) holds no field"),
])
def test_each_way_the_name_resolves_to_no_single_field(brev, setup, make, args, code, reason, message):
    lv, m, _ = setup
    make(lv)
    r = run(brev, m, "rotate", "promote", *args, "--json")
    assert r.code == code, r
    err = last_error(r)
    assert err["reason"] == reason and message in err["message"]
    if reason == "not_found":
        assert err["hint"] == "brev list <address> shows what exists, or ask the person you work for"
    assert requests(lv, "GET", "/agent/credential") and not requests(lv, "GET", "/write-context")


@pytest.mark.parametrize("logins, args, pick", [
    ({"me": ["ssh-key"]}, [], ("me", "ssh-key", "ssh-key")),
    ({"Work": ["api-key"], "home": ["password"]}, ["--login", "WORK"], ("Work", "api-key", "api-key")),
    ({"me": ["password", "config-file"]}, ["--field", "file"], ("me", "config-file", "config-file")),
    ({"me": ["password+totp"]}, ["--field", "password"], ("me", "password+totp", "password")),
])
def test_the_name_resolves_to_the_one_field_meant(brev, setup, logins, args, pick):
    lv, m, _ = setup
    cred = lv.asks.add_credential("Box", logins=logins)
    secret = secret_of(cred, *pick)
    r = run(brev, m, "rotate", "promote", "  Box ", *args)
    # Nothing is staged, so the promotion of the resolved Secret ends at once.
    assert r.code == 2, r
    assert "error: This Secret has no active candidate\n" in r.err
    assert [x.path for x in requests(lv, "GET", "/write-context")] == [f"/api/secrets/{secret.id}/write-context"]


def test_a_malformed_credential_answer_asks_and_changes_nothing(brev, setup):
    lv, m, _ = setup
    lv.double.script("GET", "/agent/credential", json_reply(200, {
        "target": {"id": "tgt_bad", "name": "Deploy", "matchers": []}, "target_wide": False, "identities": []}))
    r = run(brev, m, "rotate", "promote", "Deploy")
    assert r.code == 1, r
    assert "error: malformed Credential answer; nothing was asked or changed\n" in r.err
    assert "reason: unexpected" in r.err


ROTATE_USAGE_HEAD = 'usage: brev rotate stage <name> [--login <login>] [--field <field>] --reason "<why>"\n'
# The usage text follows the message, its lines indented as every message's continuation lines are.
NO_VERB = "error: rotate: stage, promote or discard, then the Credential's name\n  " + ROTATE_USAGE_HEAD


@pytest.mark.parametrize("args, message", [
    ([], NO_VERB),
    (["rename", "Deploy", "--json"], NO_VERB),
    (["-help"], NO_VERB),
    (["stage", "Deploy", "--field", "totp", "--reason", "x"],
     'rotate stage: --field is one of password, api-key, ssh-key, pgp-key, file, got "totp"'),
    (["promote", "Deploy", "--field", "Password"],
     'rotate promote: --field is one of password, api-key, ssh-key, pgp-key, file, got "Password"'),
    (["stage", "Deploy", "Other", "--reason", "x"], "rotate stage: exactly one Credential name is required"),
    (["discard", "   "], "rotate discard: exactly one Credential name is required"),
    (["promote", "Deploy", "--wait", "1m"],
     "rotate promote: --reason and --wait belong to stage; promote and discard ask nothing"),
    (["discard", "Deploy", "--reason", "why"],
     "rotate discard: --reason and --wait belong to stage; promote and discard ask nothing"),
    (["promote", "Deploy", "--no-wait"], "rotate promote: approval options are only valid for stage"),
    (["discard", "Deploy", "--length", "32"],
     "rotate discard: generation and passphrase options are only valid for stage"),
    (["stage", "Deploy"], 'rotate stage: --reason is required: one line read in the Ask, like --reason "rotate the '
                          'deploy token"'),
    (["stage", "Deploy", "--reason", "x", "--wait", "2h"], "rotate stage: --wait 2h is longer than the longest wait"),
    (["stage", "Deploy", "--reason", "x", "--token", "-"],
     "rotate stage: stdin is reserved for material; use --token @<file> or BREVANE_TOKEN"),
    (["stage", "Deploy", "--reason", "x", "--timeout", "-1"], "rotate stage: --timeout must not be negative"),
])
def test_rotate_usage_refusals_come_before_any_request(brev, setup, args, message):
    lv, m, _ = setup
    r = run(brev, m, "rotate", *args)
    assert r.code == 2, r
    assert message in r.err
    assert r.err.endswith("reason: usage\n") or '"reason":"usage"' in r.err
    assert r.out == ""
    assert lv.requests == []


def test_rotate_help_prints_the_usage(brev, setup):
    lv, m, _ = setup
    for args in (["help"], ["--help"], ["-h"], ["stage", "-help"]):
        r = run(brev, m, "rotate", *args)
        assert r.code == 0, r
        assert r.out.startswith(ROTATE_USAGE_HEAD) and r.out.endswith("To change a field in one step, use brev save.\n")
    assert lv.requests == []


# ---- delete: the node a name, login and field mean ----

def box(lv):
    return lv.asks.add_credential("Box", logins={"me": ["password+totp", "api-key", "ssh-key", "pgp-key"],
                                                 "ci": ["config-file"]})


@pytest.mark.parametrize("args, kind, node", [
    ([], "target", lambda c: c.target.id),
    (["--login", "ME"], "identity", lambda c: login_of(c, "me").id),
    (["--login", "me", "--field", "totp"], "secret", lambda c: secret_of(c, "me", "password+totp", "totp").id),
    (["--login", "me", "--field", "password"], "secret",
     lambda c: secret_of(c, "me", "password+totp", "password").id),
    (["--login", "me", "--field", "api-key"], "auth_method", lambda c: method_of(c, "me", "api-key").id),
    (["--login", "me", "--field", "ssh-key"], "auth_method", lambda c: method_of(c, "me", "ssh-key").id),
    (["--login", "me", "--field", "pgp-key"], "auth_method", lambda c: method_of(c, "me", "pgp-key").id),
    (["--login", "ci", "--field", "file"], "auth_method", lambda c: method_of(c, "ci", "config-file").id),
])
def test_delete_removes_the_node_the_kind_rule_picks(brev, setup, args, kind, node):
    lv, m, _ = setup
    cred = box(lv)
    node_id = node(cred)
    lv.writeapprovals.states = ["pending", "approved"]
    r = run(brev, m, "delete", " Box", *args, "--reason", "shut down", "--json")
    assert r.code == 0, r
    assert json.loads(r.out)[kind + "_id"] == node_id
    ask = lv.writeapprovals.filed[0]
    assert ask.proposal["act"] == kind + "_delete" and ask.note == "shut down"
    assert lv.graphwrites.deleted == [(kind, node_id, ask.id)]


def test_a_field_of_the_only_login_is_found_without_login(brev, setup):
    lv, m, _ = setup
    cred = lv.asks.add_credential("Solo", logins={"ops": ["api-key"]})
    method_id = method_of(cred, "ops", "api-key").id
    r = run(brev, m, "delete", "Solo", "--field", "api-key", "--reason", "gone")
    assert r.code == 0, r
    assert r.out.startswith(f"auth_method_id\t{method_id}\nrestorable_until\t")


@pytest.mark.parametrize("args, reason, message", [
    (["--field", "api-key"], "ambiguous", "delete: Box has several logins; pick one with --login: me, ci"),
    (["--login", "ops"], "not_found", "no login ops in Box that this Agent may see"),
    (["--login", "ci", "--field", "password"], "not_found", "no password field in Box (login ci)"),
])
def test_delete_resolution_endings_ask_nothing(brev, setup, args, reason, message):
    lv, m, _ = setup
    box(lv)
    r = run(brev, m, "delete", "Box", *args, "--reason", "x", "--json")
    assert r.code == 2, r
    err = last_error(r)
    assert (err["reason"], err["message"]) == (reason, message)
    assert lv.writeapprovals.filed == [] and lv.graphwrites.deleted == []


def test_a_field_held_twice_is_not_deleted(brev, setup):
    lv, m, _ = setup
    lv.asks.add_credential("Twice", logins={"me": ["password", "password+totp"]})
    r = run(brev, m, "delete", "Twice", "--field", "password", "--reason", "x")
    assert r.code == 2, r
    assert ("error: delete: Twice (login me) holds the password field twice, so brev cannot tell which one you mean; "
            "nothing was asked or changed\n") in r.err
    assert lv.writeapprovals.filed == []


def test_a_credential_delete_reports_the_restore_window_and_the_ended_answers(brev, setup):
    lv, m, _ = setup
    cred = box(lv)
    lv.graphwrites.deleted_at = "2026-03-01T12:00:00.5Z"
    lv.graphwrites.grants_revoked = 2
    r = run(brev, m, "delete", "Box", "--reason", "shut down")
    assert r.code == 0, r
    assert r.out == f"target_id\t{cred.target.id}\nrestorable_until\t2026-03-31T12:00:00Z\ngrants_revoked\t2\n"
    assert r.err.endswith(
        "Deleted. The person you work for can restore it for 30 days, until 2026-03-31T12:00:00Z; brev cannot "
        "restore.\n2 of your answers for it ended. A restore does not bring them back; ask again with brev get.\n")
    other = lv.asks.add_credential("Other", logins={"me": ["api-key"]})
    r = run(brev, m, "delete", "Other", "--reason", "again", "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"target_id": other.target.id, "deleted_at": "2026-03-01T12:00:00.5Z",
                                 "restorable_until": "2026-03-31T12:00:00Z", "restore": "human",
                                 "grants_revoked": 2, "grants_restored_on_restore": False}


def test_a_field_delete_reports_no_ended_answers(brev, setup):
    lv, m, _ = setup
    cred = box(lv)
    lv.graphwrites.deleted_at = "2026-03-01T12:00:00Z"
    totp = secret_of(cred, "me", "password+totp", "totp")
    r = run(brev, m, "delete", "Box", "--login", "me", "--field", "totp", "--reason", "x")
    assert r.code == 0, r
    assert r.out == f"secret_id\t{totp.id}\nrestorable_until\t2026-03-31T12:00:00Z\n"
    assert "answers for it ended" not in r.err
    # The password is now alone in its field, so the field goes with it.
    method_id = method_of(cred, "me", "password+totp").id
    r = run(brev, m, "delete", "Box", "--login", "me", "--field", "password", "--reason", "x", "--json")
    assert r.code == 0, r
    got = json.loads(r.out)
    assert set(got) == {"auth_method_id", "deleted_at", "restorable_until", "restore"}
    assert (got["auth_method_id"], got["restore"]) == (method_id, "human")


def test_an_acknowledgement_restorable_only_when_deleted_is_uncertain(brev, setup):
    lv, m, _ = setup
    box(lv)
    lv.graphwrites.alter = lambda route, rec: {**rec, "restorable_until": rec["deleted_at"]} if route == "delete" \
        else rec
    r = run(brev, m, "delete", "Box", "--reason", "x")
    assert r.code == 1, r
    assert r.out == ""
    assert "The delete acknowledgement was not reliable; outcome is uncertain" in r.err


def test_a_read_only_agent_deletes_nothing_and_asks_nothing(brev, setup):
    lv, m, _ = setup
    box(lv)
    lv.double.script("GET", "/agent/credential", problem(403, "read_only", "Read only", "this Agent is read only"))
    r = run(brev, m, "delete", "Box", "--reason", "x")
    assert r.code == 5, r
    assert "reason: read_only" in r.err
    assert lv.writeapprovals.filed == [] and lv.graphwrites.deleted == []


def test_no_wait_then_ask_finishes_the_delete(brev, setup):
    lv, m, _ = setup
    ci = login_of(box(lv), "ci").id
    lv.writeapprovals.states = ["pending"]
    r = run(brev, m, "delete", "Box", "--login", "ci", "--reason", "x", "--no-wait")
    assert r.code == 0, r
    wap = r.out.strip()
    lv.writeapprovals.answer(wap, "approved")
    r = run(brev, m, "delete", "Box", "--login", "ci", "--reason", "x", "--ask", wap)
    assert r.code == 0, r
    assert lv.graphwrites.deleted == [("identity", ci, wap)]


@pytest.mark.parametrize("args, message", [
    ([], "delete takes exactly one Credential name"),
    (["A", "B"], "delete takes exactly one Credential name"),
    (["  "], "delete: the Credential name must be nonblank and at most 200 characters"),
    (["Box", "--login", "   "], "delete: --login must be nonblank and at most 200 characters"),
    (["Box", "--field", "passphrase"], "delete: --field must be password, totp, api-key, ssh-key, pgp-key or file"),
    (["Box", "--timeout", "-1", "--reason", "x"], "delete: --timeout must not be negative"),
    (["Box", "--ask", "wap_x", "--reason", "x"], "delete: --ask requires a canonical Write Approval id"),
    (["Box"], 'delete: --reason is required: one line the person you work for reads in the Ask, like --reason "the '
              'service was shut down"'),
    (["Box", "--ask", "wap_" + "a" * 32], "delete: --reason is required"),
    (["Box", "--reason", "x", "--wait", "0s"], 'delete: --wait wants a duration from 1s up to 1h'),
    (["Box", "--reason", "x", "--wait", "1m", "--no-wait"], "delete: --wait and --no-wait cannot be combined"),
])
def test_delete_usage_refusals_come_before_any_request(brev, setup, args, message):
    lv, m, _ = setup
    r = run(brev, m, "delete", *args, "--json")
    assert r.code == 2, r
    err = last_error(r)
    assert err["reason"] == "usage" and err["message"].startswith(message)
    assert lv.requests == []


def test_delete_help_prints_the_usage(brev, setup):
    lv, m, _ = setup
    r = run(brev, m, "delete", "-help")
    assert r.code == 0, r
    assert r.out.startswith('usage: brev delete <name> [--login <login>] [--field <field>] --reason "<why>"\n')
    assert r.out.endswith("nothing is deleted and nothing is asked (exit 5, read_only).\n")


# ---- an Agent that owns its Tenant ----

def test_an_owner_is_pointed_to_the_deletes_by_id(brev, owner_setup):
    lv, m, _ = owner_setup
    box(lv)
    r = run(brev, m, "delete", "Box", "--reason", "x")
    assert r.code == 2, r
    assert r.err == ("error: delete files an Ask; this Agent owns its Account and asks nobody: use brev "
                     "target|identity|auth-method|secret delete <id>\nreason: usage\n")
    assert not requests(lv, "GET", "/agent/credential")
    assert lv.writeapprovals.filed == [] and lv.graphwrites.deleted == []


def test_an_owner_stages_by_id_but_promotes_by_name(brev, owner_setup):
    lv, m, owner = owner_setup
    cred = lv.asks.add_credential("Deploy", logins={"ops": ["password"]})
    secret = secret_of(cred, "ops", "password")
    r = run(brev, m, "rotate", "stage", "Deploy", "--reason", "x", stdin=b"next")
    assert r.code == 2, r
    assert "error: rotate stage: this Agent owns its Account: use brev secret stage <id>\n" in r.err
    assert not requests(lv, "GET", "/agent/credential")
    lv.secretwrites.state(secret).update({"next": 3, "staged": {"version": 2, "by": owner.id,
                                                                "at": "2026-05-01T10:00:00Z"}})
    r = run(brev, m, "rotate", "promote", "Deploy")
    assert (r.code, r.out) == (0, f"{secret.id}\t2\tpromote\n"), r


def test_a_key_pair_is_staged_by_name_with_its_passphrase(brev, setup):
    lv, m, _ = setup
    cred = lv.asks.add_credential("Server", logins={"root": ["password", "ssh-key"]})
    method = method_of(cred, "root", "ssh-key")
    key, phrase = method.secrets["ssh-key"], method.secrets["passphrase"]
    r = run(brev, m, "rotate", "stage", "Server", "--field", "ssh-key", "--generate", "--passphrase", "generate",
            "--reason", "new host key")
    assert r.code == 0, r
    key_line, public, fp_line, _ = r.out.split("\n")
    assert key_line == f"{key.id}\t2\tstage" and public.startswith("ssh-ed25519 ")
    assert fp_line.startswith("fingerprint\tSHA256:")
    staged = [x.json() for x in lv.requests if x.method == "POST"
              and x.path.endswith(f"/auth-methods/{method.id}/key-pair/staged-version")]
    assert len(staged) == 1 and (staged[0]["key"]["version"], staged[0]["passphrase"]["version"]) == (2, 2)
    assert {v for v, _ in lv.secretwrites.stored[key.id]} == {2} and phrase.id in lv.secretwrites.stored
    assert lv.writeapprovals.filed[0].note == "new host key"


@pytest.mark.parametrize("args", [["rotate", "promote", "Nope"], ["delete", "Nope", "--reason", "x"]])
def test_a_name_the_service_does_not_know_ends_with_its_refusal(brev, setup, args):
    lv, m, _ = setup
    r = run(brev, m, *args, "--json")
    assert r.code == 2, r
    assert last_error(r)["reason"] == "not_found"
    assert [x.path for x in lv.requests] == ["/api/agent/credential"]
