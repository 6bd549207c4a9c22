"""brev save end to end: the lookup of the name chooses the write (a new Credential, a new login, a new field in a
field that has room or in a new one, or a new value staged then promoted), every write under a Write Approval the
local vault answers for the person, and every sealed version opened by the double's write verifier. Only the
report reaches stdout."""
import json
import subprocess

import pytest

from agentmachine import Machine
from conftest import run
from http_double.server import problem

REASON = ["--reason", "store it"]


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    cred = lv.asks.add_credential("Deploy", addresses=["deploy.example.com"], logins={"ops": ["password"]})
    return lv, m, agent, cred


VALUE = b"JBSWY3DPEHPK3PXP"  # a value every field type takes, a one-time code's seed included


def save(brev, m, *args, stdin=VALUE):
    return run(brev, m, "save", *args, stdin=stdin)


def login_of(cred, name="ops"):
    return next(i for i in cred.target.identities.values() if i.name == name)


def secret_of(cred, secret_type, login="ops"):
    return next(s for am in login_of(cred, login).methods.values() for t, s in am.secrets.items() if t == secret_type)


def requests(lv, method, suffix):
    return [r for r in lv.requests if r.method == method and r.path.endswith(suffix)]


def plaintexts(lv, secret_id):
    return [got.plaintext for _, got in lv.secretwrites.stored.get(secret_id, [])]


def report(**members):
    return "".join(f"{k}\t{v}\n" for k, v in members.items())


def password_totp_without_totp(lv, cred):
    with lv.lock:
        _, method = lv.vault.add_method(cred.target, "ops", "password+totp")
        del method.secrets["totp"]


# ---- The choice table: one row per write ----

def check_new_credential(lv, cred, ask):
    new = lv.save.created[0]
    assert new.addresses == ["app.example.com"] and new.group is None
    assert ask.proposal["target"] == {"name": "NewApp", "matchers": ["app.example.com"]}
    assert plaintexts(lv, secret_of(new, "password", "default").id) == [VALUE]


def check_new_credential_in_group(lv, cred, ask):
    new = lv.save.created[0]
    assert ask.proposal["group"] == "Ops" and new.group == "Ops"
    assert requests(lv, "POST", "/targets")[0].json()["group"] == "Ops"


def check_new_login(lv, cred, ask):
    assert plaintexts(lv, secret_of(cred, "api-key", "bot").id) == [VALUE]


def check_added_to_method(lv, cred, ask):
    assert plaintexts(lv, secret_of(cred, "totp").id) == [VALUE]


def check_new_method(lv, cred, ask):
    assert plaintexts(lv, secret_of(cred, "api-key").id) == [VALUE]
    assert len(login_of(cred).methods) == 2


def check_changed(lv, cred, ask):
    secret = secret_of(cred, "password")
    assert plaintexts(lv, secret.id) == [VALUE]
    state = lv.secretwrites.state(secret)
    assert (state["version"], state["staged"]) == (2, None)
    assert requests(lv, "POST", f"/secrets/{secret.id}/staged-version/promote")


@pytest.mark.parametrize("args,prepare,act,out,check", [
    (["NewApp", "--field", "password", "--address", "APP.example.com"], None, "target_create",
     report(credential="NewApp", login="default", field="password", saved="new_credential"), check_new_credential),
    (["NewApp", "--field", "password", "--address", "app.example.com", "--group", "Ops"], None, "target_create",
     report(credential="NewApp", login="default", field="password", group='"Ops"', saved="new_credential"),
     check_new_credential_in_group),
    (["deploy", "--login", "bot", "--field", "api-key"], lambda lv, c: lv.credential.target_wide.add("Deploy"),
     "identity_create", report(credential="deploy", login="bot", field="api-key", saved="new_login"),
     check_new_login),
    (["Deploy", "--field", "totp"], password_totp_without_totp, "secret_set",
     report(credential="Deploy", login="ops", field="totp", saved="added"), check_added_to_method),
    (["Deploy", "--login", "OPS", "--field", "api-key", "--address", "ignored.example.com"], None,
     "auth_method_create", report(credential="Deploy", login="ops", field="api-key", saved="added"),
     check_new_method),
    (["Deploy", "--field", "password"], None, "secret_stage",
     report(credential="Deploy", login="ops", field="password", saved="changed"), check_changed),
], ids=["new_credential", "new_credential_in_group", "new_login", "added_in_method", "added_as_method", "changed"])
def test_the_lookup_chooses_the_write_and_only_the_report_is_printed(brev, setup, args, prepare, act, out, check):
    lv, m, agent, cred = setup
    if prepare:
        prepare(lv, cred)
    lv.writeapprovals.states = ["pending", "approved"]
    r = save(brev, m, *args, *REASON)
    assert (r.code, r.out) == (0, out), r
    assert r.err.count("Ask wap_") == 1
    [ask] = lv.writeapprovals.filed
    assert ask.proposal["act"] == act and ask.note == "store it"
    check(lv, cred, ask)


@pytest.mark.parametrize("args,want", [
    (["NewApp", "--field", "password", "--address", "app.example.com", "--generate"],
     {"credential": "NewApp", "login": "default", "field": "password", "group": None, "saved": "new_credential"}),
    (["NewApp", "--field", "password", "--address", "app.example.com", "--group", "Ops", "--login", "ci",
      "--generate"],
     {"credential": "NewApp", "login": "ci", "field": "password", "group": "Ops", "saved": "new_credential"}),
    (["Deploy", "--field", "password", "--generate"],
     {"credential": "Deploy", "login": "ops", "field": "password", "saved": "changed"}),
])
def test_the_json_report_is_the_one_line_on_stdout(brev, setup, args, want):
    lv, m, _, cred = setup
    r = save(brev, m, *args, *REASON, "--json", stdin=b"")
    assert r.code == 0, r
    assert r.out.count("\n") == 1 and json.loads(r.out) == want
    assert list(json.loads(r.out)) == list(want)
    stored = [got.plaintext for versions in lv.secretwrites.stored.values() for _, got in versions]
    assert len(stored) == 1 and len(stored[0]) == 32 and stored[0].decode() not in r.out + r.err


def test_a_generated_ssh_key_in_a_new_credential_reports_its_public_half(brev, setup):
    lv, m, _, _ = setup
    r = save(brev, m, "Box", "--field", "ssh-key", "--address", "box.example.com", "--generate", *REASON,
             stdin=b"")
    assert r.code == 0, r
    lines = dict(line.split("\t", 1) for line in r.out.splitlines())
    assert list(lines) == ["credential", "login", "field", "saved", "public_key", "fingerprint"]
    assert lines["public_key"].startswith("ssh-ed25519 ") and lines["fingerprint"]
    body = requests(lv, "POST", "/targets")[0].json()
    assert [s["type"] for s in body["identity"]["auth_method"]["secrets"]] == ["passphrase", "ssh-key"]


def test_a_new_credential_with_a_totp_file_saves_the_password_and_its_code_together(brev, setup, tmp_path):
    lv, m, _, _ = setup
    seed = tmp_path / "seed"
    seed.write_bytes(b"JBSWY3DPEHPK3PXP")
    seed.chmod(0o600)
    r = save(brev, m, "Mail", "--field", "password", "--totp-file", str(seed), "--address", "mail.example.com",
             "--login", "me", *REASON, stdin=b"pw-1")
    assert (r.code, r.out) == (0, report(credential="Mail", login="me", field="password", saved="new_credential")), r
    method = requests(lv, "POST", "/targets")[0].json()["identity"]["auth_method"]
    assert method["type"] == "password+totp"
    assert [s["type"] for s in method["secrets"]] == ["password", "totp"]
    assert method["secrets"][1]["value"] == "JBSWY3DPEHPK3PXP"
    assert plaintexts(lv, method["secrets"][0]["secret_id"]) == [b"pw-1"]


def key_field(lv, cred, empty):
    """An ssh-key field of the login ops: empty, or holding a pair."""
    with lv.lock:
        _, method = lv.vault.add_method(cred.target, "ops", "ssh-key")
        if empty:
            method.secrets.clear()
    return method


@pytest.mark.parametrize("empty,outcome", [(True, "added"), (False, "changed")])
@pytest.mark.parametrize("generated", [True, False])
def test_a_key_goes_with_its_passphrase_and_only_a_generated_one_shows_its_public_half(
        brev, setup, tmp_path, empty, outcome, generated):
    lv, m, agent, cred = setup
    method = key_field(lv, cred, empty)
    if generated:
        args, stdin, phrase = ["--generate", "--passphrase", "generate"], b"", None
    else:
        phrase = b"correct horse"
        key = tmp_path / "id"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", phrase.decode(), "-C", "", "-f", str(key)],
                       check=True)
        passfile = tmp_path / "pass"
        passfile.write_bytes(phrase)
        passfile.chmod(0o600)
        args, stdin = ["--passphrase-file", str(passfile)], key.read_bytes()
    r = save(brev, m, "Deploy", "--field", "ssh-key", *args, *REASON, stdin=stdin)
    assert r.code == 0, r
    lines = dict(line.split("\t", 1) for line in r.out.splitlines())
    keys = ["credential", "login", "field", "saved"] + (["public_key", "fingerprint"] if generated else [])
    assert list(lines) == keys and lines["saved"] == outcome, r.out
    [(route, approval, body)] = lv.keypairs.written
    assert route == ("create" if empty else "stage") and approval == lv.writeapprovals.filed[0].id
    key_id, phrase_id = body["key"]["secret_id"], body["passphrase"]["secret_id"]
    [stored_key], [stored_phrase] = plaintexts(lv, key_id), plaintexts(lv, phrase_id)
    if generated:
        assert lines["public_key"].startswith("ssh-ed25519 ") and stored_phrase
        assert stored_phrase.decode() not in r.out + r.err
    else:
        assert (stored_key, stored_phrase) == (stdin, phrase)
    if not empty:
        assert lv.secretwrites.state(method.secrets["ssh-key"])["version"] == 2


# ---- Resuming an Ask ----

def test_no_wait_then_ask_adopts_the_ids_minted_by_the_first_run(brev, setup):
    lv, m, _, _ = setup
    lv.writeapprovals.states = ["pending"]
    args = ["NewApp", "--field", "api-key", "--address", "app.example.com", *REASON]
    r = save(brev, m, *args, "--no-wait")
    [ask] = lv.writeapprovals.filed
    assert (r.code, r.out) == (0, ask.id + "\n"), r
    assert requests(lv, "POST", "/targets") == []

    lv.writeapprovals.answer(ask.id, "approved")
    r = save(brev, m, *args, "--ask", ask.id, stdin=b"value-2")
    assert (r.code, r.out) == (0, report(credential="NewApp", login="default", field="api-key",
                                         saved="new_credential")), r
    assert len(lv.writeapprovals.filed) == 1
    body = requests(lv, "POST", "/targets")[0].json()
    planned = ask.proposal
    assert body["target_id"] == planned["target_id"] and body["approval_id"] == ask.id
    assert body["identity"]["identity_id"] == planned["identity"]["identity_id"]
    secret_id = planned["auth_method"]["secrets"][0]["secret_id"]
    assert plaintexts(lv, secret_id) == [b"value-2"]


def test_a_save_that_needs_no_approval_is_sent_without_an_approval_id(brev, setup):
    lv, m, _, _ = setup
    lv.writeapprovals.states = ["not_required"]
    r = save(brev, m, "NewApp", "--field", "api-key", "--address", "app.example.com", *REASON)
    assert (r.code, r.out) == (0, report(credential="NewApp", login="default", field="api-key",
                                         saved="new_credential")), r
    assert "Ask" not in r.err
    body = requests(lv, "POST", "/targets")[0].json()
    assert "approval_id" not in body
    assert "approval_id" not in requests(lv, "POST", "/write-coverage")[0].json()


def test_an_agent_that_owns_its_tenant_reads_the_value_then_is_refused(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.tenant_owner(tmp_path, lv)
    r = save(brev, m, "NewApp", "--field", "password", "--address", "app.example.com", *REASON, stdin=b"")
    assert r.code == 2 and "reason: usage" in r.err and "ADR 0018" not in r.err, r
    r = save(brev, m, "NewApp", "--field", "password", "--address", "app.example.com", *REASON)
    assert (r.code, r.out) == (2, ""), r
    assert r.err == ("error: save files an Ask; this Agent owns its Account and asks nobody: it writes with the "
                     "commands that take ids (ADR 0018)\nreason: usage\n")
    assert requests(lv, "GET", "/agent/credential") == [] and lv.writeapprovals.filed == []


# ---- Answers without a write ----

@pytest.mark.parametrize("state,reason", [("denied", "denied"), ("timed_out", "no_answer")])
def test_no_or_no_answer_saves_nothing(brev, setup, state, reason):
    lv, m, _, _ = setup
    lv.writeapprovals.states = ["pending", state]
    r = save(brev, m, "NewApp", "--field", "password", "--address", "app.example.com", *REASON)
    assert (r.code, r.out) == (5, ""), r
    assert f"reason: {reason}\n" in r.err
    assert requests(lv, "POST", "/write-coverage") == [] and requests(lv, "POST", "/targets") == []


def test_read_only_ends_before_anything_is_asked(brev, setup):
    lv, m, _, _ = setup
    lv.double.script("GET", "/agent/credential", problem(403, "read_only", "Read only", "this Agent is read only"))
    r = save(brev, m, "Deploy", "--field", "password", *REASON)
    assert (r.code, r.out) == (5, ""), r
    assert "reason: read_only" in r.err
    assert lv.writeapprovals.filed == []


# ---- The acknowledgement of a new Credential ----

def without_one_matcher(rec):
    return {**rec, "matchers": rec["matchers"][1:]}


def with_a_second_login(rec):
    second = {**rec["identities"][0], "id": "idn_" + "q" * 32, "name": "other"}
    return {**rec, "identities": rec["identities"] + [second]}


@pytest.mark.parametrize("alter,code", [
    (lambda rec: {**rec, "matchers": list(reversed(rec["matchers"]))}, 0),
    (without_one_matcher, 1),
    (with_a_second_login, 1),
    (lambda rec: {**rec, "group": {"id": "grp_" + "g" * 32, "name": "Ops"}}, 1),
], ids=["reordered", "matcher_missing", "second_login", "group_added"])
def test_the_acknowledgement_must_hold_the_planned_credential(brev, setup, alter, code):
    lv, m, _, _ = setup
    lv.save.alter = alter
    r = save(brev, m, "NewApp", "--field", "password", "--address", "b.example.com", "--address", "a.example.com",
             *REASON)
    assert r.code == code, r
    if code:
        assert r.out == ""
        assert "The save acknowledgement was not reliable; outcome is uncertain" in r.err
        assert "reason: outcome_unknown" in r.err
    assert len(requests(lv, "POST", "/targets")) == 1


# ---- Groups ----

@pytest.mark.parametrize("missing_at", ["filing", "coverage"])
def test_an_unknown_group_saves_nothing(brev, setup, missing_at):
    lv, m, _, _ = setup
    if missing_at == "filing":
        lv.writeapprovals.missing_groups = {"Ops"}
    else:
        lv.double.on_arrival(lambda rec: lv.writeapprovals.missing_groups.add("Ops")
                             if rec.path.endswith("/write-coverage") else None)
    r = save(brev, m, "NewApp", "--field", "password", "--address", "app.example.com", "--group", "Ops", *REASON)
    assert (r.code, r.out) == (2, ""), r
    assert r.err.startswith('error: save: no Group "Ops" in this Account; nothing was asked or saved\n')
    assert "reason: not_found" in r.err
    assert requests(lv, "POST", "/targets") == []


@pytest.mark.parametrize("lookup", [None, problem(403, "no_grant", "No grant", "no answer for it")])
def test_group_on_a_credential_that_exists_is_refused_unasked(brev, setup, lookup):
    lv, m, _, _ = setup
    if lookup is not None:
        lv.double.script("GET", "/agent/credential", lookup)
    r = save(brev, m, "Deploy", "--field", "password", "--group", "Team Ops", *REASON)
    assert (r.code, r.out) == (2, ""), r
    assert r.err == ("error: save: --group places a new Credential only; Deploy already exists\n"
                     "hint: save without --group; to put it in a Group: brev group move Deploy --to 'Team Ops' "
                     "--reason \"<why>\"\nreason: usage\n")
    assert lv.writeapprovals.filed == []


# ---- A field with a candidate, and the promotion ----

@pytest.mark.parametrize("mine,code,reason", [(True, 2, "own_rotation"), (False, 1, "conflict")])
def test_a_staged_candidate_ends_the_change_before_any_ask(brev, setup, mine, code, reason):
    lv, m, agent, cred = setup
    st = lv.secretwrites.state(secret_of(cred, "password"))
    st.update({"next": 3, "staged": {"version": 2, "by": agent.id if mine else "agt_" + "o" * 32,
                                     "at": "2026-05-01T10:00:00Z"}})
    r = save(brev, m, "Deploy", "--field", "password", *REASON)
    assert (r.code, r.out) == (code, ""), r
    assert f"reason: {reason}" in r.err
    assert lv.writeapprovals.filed == []


def test_a_failed_promotion_leaves_the_new_value_staged(brev, setup):
    lv, m, agent, cred = setup
    secret = secret_of(cred, "password")
    lv.double.script("POST", f"/secrets/{secret.id}/staged-version/promote",
                     problem(409, "conflict", "Conflict", "promotion refused"))
    r = save(brev, m, "Deploy", "--field", "password", *REASON)
    assert r.code == 1 and r.out == "", r
    assert "promotion refused" in r.err
    state = lv.secretwrites.state(secret)
    assert state["version"] == 1 and state["staged"]["version"] == 2 and state["staged"]["by"] == agent.id
    assert plaintexts(lv, secret.id) == [VALUE]


# ---- Refusals of the lookup's answer ----

def test_a_field_held_twice_is_ambiguous_and_asks_nothing(brev, setup):
    lv, m, _, cred = setup
    with lv.lock:
        lv.vault.add_method(cred.target, "ops", "password")
    r = save(brev, m, "Deploy", "--field", "password", *REASON)
    assert (r.code, r.out) == (2, ""), r
    assert r.err.startswith("error: save: Deploy (login ops) holds the password field twice")
    assert lv.writeapprovals.filed == []


def test_several_logins_without_login_are_ambiguous(brev, setup):
    lv, m, _, cred = setup
    with lv.lock:
        lv.vault.add_method(cred.target, "home", "password")
    r = save(brev, m, "Deploy", "--field", "password", *REASON)
    assert (r.code, r.out) == (2, ""), r
    assert r.err.startswith("error: save: Deploy has several logins; pick one with --login: ops, home\n")


def test_a_new_login_needs_an_answer_for_the_whole_credential(brev, setup):
    lv, m, _, _ = setup
    r = save(brev, m, "Deploy", "--login", "bot", "--field", "password", *REASON)
    assert (r.code, r.out) == (2, ""), r
    assert r.err.startswith("error: save: this Agent's answer for Deploy covers only some of its logins, so it "
                            "cannot add the login bot; ask the person you work for to add it\n")
    assert lv.writeapprovals.filed == []


# ---- The command line ----

@pytest.mark.parametrize("args,message", [
    (["NewApp", "--field", "password"], "save: --reason is required: one line the person you work for reads in the "
     "Ask, like --reason \"store the new deploy key\""),
    (["NewApp", "--field", "totp", "--totp-file", "/nonexistent", *REASON],
     "save: --totp-file goes with --field password, which saves the password and its one-time code together"),
    (["NewApp", "--field", "password", "--group", "", *REASON],
     "save: --group must name a Group: nonblank and at most 200 characters"),
    (["NewApp", "--field", "password", *REASON],
     "save: no Credential is named NewApp; a new one needs at least one --address (the host it is used at)"),
    (["NewApp", "--field", "totp", "--address", "a.example.com", *REASON],
     "save: a one-time code is saved beside a password; for a new login use --field password --totp-file <file>"),
])
def test_usage_refusals_ask_nothing(brev, setup, args, message):
    lv, m, _, _ = setup
    r = save(brev, m, *args)
    assert (r.code, r.out, r.err) == (2, "", f"error: {message}\nreason: usage\n"), r
    assert lv.writeapprovals.filed == []


def test_help_prints_the_usage_with_its_examples(brev, setup):
    _, m, _, _ = setup
    r = save(brev, m, "--help")
    assert r.code == 0 and r.out.startswith("usage: brev save <name> --field <field> --reason \"<why>\""), r
    assert r.out.endswith("Examples:\n"
                          "  printf '%s' \"$TOKEN\" | brev save example-api --field api-key --address api.example.com "
                          "--reason \"store the deploy token\"\n"
                          "  brev save prod-db --field password --generate --reason \"rotate the app password\"\n")
