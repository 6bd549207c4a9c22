"""The owner-machine commands secret, identity, auth-method and target end to end against the local vault:
their verb tables and usage failures, secret flag, rotation by id (stage, promote, discard), deletion by id and
the command-line checks of graph writes and target create. The machine is owner-marked (its owner mark names
its Agent), so the dispatcher offers these commands; the service still treats the Agent as an ordinary one."""
import json

import pytest

from agentmachine import Machine
from conftest import run

SEC = "sec_" + "a" * 32
AM = "am_" + "b" * 32
IDN = "idn_" + "c" * 32
TGT = "tgt_" + "d" * 32


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.owner_marked(tmp_path, lv)
    agent = lv.tokens[m.token]
    cred = lv.asks.add_credential("GitHub", logins={"me": ["password+totp"]})
    return lv, m, agent, cred


def password_secret(cred):
    ident = next(iter(cred.target.identities.values()))
    method = next(iter(ident.methods.values()))
    return method.secrets["password"]


def sent(lv, method, suffix=""):
    return [r for r in lv.requests if r.method == method and r.path.endswith(suffix)]


# ---- Verb tables ----

@pytest.mark.parametrize("args,first", [
    (["secret"], "usage: brev secret set <auth-method-id> --type <type>"),
    (["secret", "list", "--json"], "usage: brev secret set <auth-method-id> --type <type>"),
    (["identity"], "usage: brev identity create <target-id>"),
    (["identity", "-h"], "usage: brev identity create <target-id>"),
    (["auth-method", "--help"], "usage: brev identity create <target-id>"),
    (["target"], "usage: brev target create --name <target-name>"),
    (["target", "update"], "usage: brev target create --name <target-name>"),
])
def test_a_missing_or_unknown_verb_prints_the_usage_as_the_error(brev, setup, args, first):
    _, m, _, _ = setup
    r = run(brev, m, *args)
    assert r.code == 2, r
    assert r.out == ""
    assert r.err.startswith("error: " + first), r
    assert r.err.endswith("\nreason: usage\n")


@pytest.mark.parametrize("args,first", [
    (["identity", "create", "-h"], "usage: brev identity create <target-id>"),
    (["secret", "set", "--help"], "usage: brev secret set <auth-method-id>"),
    (["secret", "flag", "-h"], "usage: brev secret flag <secret-id> [--json]\n\nRequire owner approval"),
    (["secret", "promote", "-h"], "usage: brev secret stage|promote|discard <secret-id> [--json]"),
    (["target", "delete", "-h"], "usage: brev secret delete <secret-id> [--json]\n       brev auth-method delete"),
    (["target", "create", "-h"], "usage: brev target create --name <target-name>"),
])
def test_help_of_a_verb_is_its_usage_on_stdout(brev, setup, args, first):
    _, m, _, _ = setup
    r = run(brev, m, *args)
    assert (r.code, r.err) == (0, ""), r
    assert r.out.startswith(first)


# ---- secret flag ----

def test_secret_flag_raises_the_mark_and_can_be_run_again(brev, setup):
    lv, m, _, cred = setup
    secret = password_secret(cred)
    for _ in range(2):
        r = run(brev, m, "secret", "flag", secret.id)
        assert (r.code, r.out, r.err) == (0, secret.id + "\n", ""), r
    assert lv.credential.marked == [secret.id]
    r = run(brev, m, "secret", "flag", secret.id, "--json")
    assert r.code == 0
    assert json.loads(r.out) == {"secret_id": secret.id}
    patches = sent(lv, "PATCH", secret.id)
    assert len(patches) == 3 and all(p.json() == {"approval_required": True} for p in patches)


@pytest.mark.parametrize("alter", [
    lambda secret_id, ack: {**ack, "approval_required": False},   # the flag shows down
    lambda secret_id, ack: {**ack, "id": "sec_" + "z" * 32},       # another Secret
    lambda secret_id, ack: {**ack, "version": "two"},               # does not decode
])
def test_secret_flag_with_an_answer_that_does_not_hold_is_uncertain(brev, setup, alter):
    lv, m, _, cred = setup
    lv.credential.ack = alter
    r = run(brev, m, "secret", "flag", password_secret(cred).id)
    assert r.code == 1, r
    assert r.out == ""
    assert "The secret flag acknowledgement was not reliable; outcome is uncertain" in r.err
    assert "reason: outcome_unknown" in r.err


def test_secret_flag_without_an_answer_ends_as_unreachable(brev, setup):
    from http_double.server import dropped
    lv, m, _, cred = setup
    secret = password_secret(cred)
    lv.double.script("PATCH", f"/secrets/{secret.id}", dropped())
    r = run(brev, m, "secret", "flag", secret.id)
    assert r.code == 3, r
    assert r.out == ""
    assert len(sent(lv, "PATCH", secret.id)) == 1


@pytest.mark.parametrize("args", [[], [SEC, SEC], [AM], [SEC, "--timeout", "-1"]])
def test_secret_flag_usage_is_checked_before_any_token(brev, setup, args):
    lv, m, _, _ = setup
    r = run(brev, m, "secret", "flag", *args, "--token", "@/nonexistent")
    assert r.code == 2
    assert r.err == "error: secret flag requires one canonical Secret id and nonnegative timeout\nreason: usage\n"
    assert lv.requests == []


# ---- Rotation: promote and discard, and what blocks a stage ----

def stage_for(lv, secret, agent_id, version=3):
    st = lv.secretwrites.state(secret)
    st.update({"version": version - 1, "next": version + 1,
               "staged": {"version": version, "by": agent_id, "at": "2026-05-01T10:00:00Z"}})
    return st


def test_promote_without_a_candidate_is_not_found_and_sends_nothing(brev, setup):
    lv, m, _, cred = setup
    secret = password_secret(cred)
    r = run(brev, m, "secret", "promote", secret.id)
    assert r.code == 2, r
    assert "error: This Secret has no active candidate\nhint: No live fallback or mutation was attempted.\n" in r.err
    assert "reason: not_found" in r.err
    assert sent(lv, "POST", "/promote") == [] and sent(lv, "DELETE") == []


def test_an_own_candidate_blocks_a_stage_before_stdin_is_read_and_then_promotes(brev, setup):
    lv, m, agent, cred = setup
    secret = password_secret(cred)
    stage_for(lv, secret, agent.id)
    r = run(brev, m, "secret", "stage", secret.id)  # no value on stdin: the block comes first
    assert r.code == 2, r
    assert "reason: own_rotation" in r.err
    assert f"Secret {secret.id} has staged version 3 by {agent.id} since" in r.err
    r = run(brev, m, "secret", "promote", secret.id)
    assert (r.code, r.out) == (0, f"{secret.id}\t3\tpromote\n"), r
    assert lv.secretwrites.state(secret)["version"] == 3
    assert sent(lv, "POST", "/promote")[0].query == "staged_version=3"


def test_discard_json_names_the_dropped_version(brev, setup):
    lv, m, agent, cred = setup
    secret = password_secret(cred)
    stage_for(lv, secret, agent.id, version=7)
    r = run(brev, m, "secret", "discard", secret.id, "--json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"secret_id": secret.id, "version": 7, "action": "discard"}
    assert lv.secretwrites.state(secret)["version"] == 6


def test_a_candidate_of_another_agent_is_a_conflict(brev, setup):
    lv, m, _, cred = setup
    secret = password_secret(cred)
    stage_for(lv, secret, "agt_" + "q" * 32)
    r = run(brev, m, "secret", "discard", secret.id)
    assert r.code == 1, r
    assert "reason: conflict" in r.err and "Only the stager or a human can resolve this" in r.err
    assert sent(lv, "DELETE") == []


@pytest.mark.parametrize("alter", [
    lambda route, rec: {**rec, "version": 3} if route == "discard" else rec,    # discard changed the live one
    lambda route, rec: {**rec, "staged_version": 3, "staged_by": rec["id"].replace("sec_", "agt_"),
                        "staged_at": "2026-05-01T10:00:00Z"} if route == "discard" else rec,
])
def test_a_discard_acknowledged_otherwise_is_uncertain(brev, setup, alter):
    lv, m, agent, cred = setup
    secret = password_secret(cred)
    stage_for(lv, secret, agent.id)
    lv.secretwrites.alter = alter
    r = run(brev, m, "secret", "discard", secret.id)
    assert r.code == 1, r
    assert r.out == ""
    assert "The secret discard acknowledgement was not reliable; outcome is uncertain" in r.err


def test_a_lost_promote_is_uncertain_and_not_repeated(brev, setup):
    from http_double.server import problem
    lv, m, agent, cred = setup
    secret = password_secret(cred)
    stage_for(lv, secret, agent.id)
    lv.double.script("POST", f"/secrets/{secret.id}/staged-version/promote", problem(503, "unavailable"))
    r = run(brev, m, "secret", "promote", secret.id)
    assert r.code == 1, r
    assert "reason: outcome_unknown" in r.err
    assert len(sent(lv, "POST", "/promote")) == 1


def test_staging_a_passphrase_secret_is_refused(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.owner_marked(tmp_path, lv)
    cred = lv.asks.add_credential("Box", logins={"root": ["ssh-key"]})
    ident = next(iter(cred.target.identities.values()))
    phrase = next(iter(ident.methods.values())).secrets["passphrase"]
    r = run(brev, m, "secret", "stage", phrase.id, stdin=b"x")
    assert r.code == 2, r
    assert r.err == "error: secret stage: resolve a key pair through its key Secret\nreason: usage\n"


@pytest.mark.parametrize("args,message", [
    (["promote", SEC, "--generate"], "generation and passphrase options are only valid for stage"),
    (["promote", SEC, "--length", "16"], "generation and passphrase options are only valid for stage"),
    (["discard", SEC, "--passphrase", "none"], "generation and passphrase options are only valid for stage"),
    (["promote", SEC, "--no-wait"], "approval options are only valid for stage"),
    (["stage", AM], "secret stage: exactly one canonical Secret id is required"),
])
def test_rotation_options_are_refused(brev, setup, args, message):
    lv, m, _, _ = setup
    r = run(brev, m, "secret", *args)
    assert r.code == 2, r
    assert r.err == f"error: {message}\nreason: usage\n"
    assert lv.requests == []


# ---- Deletes: the command line ----

@pytest.mark.parametrize("args,message", [
    (["secret", "delete", "sec_" + "a" * 31], "secret delete requires exactly one canonical sec id"),
    (["secret", "delete", AM], "secret delete requires exactly one canonical sec id"),
    (["secret", "delete", SEC, SEC], "secret delete requires exactly one canonical sec id"),
    (["target", "delete", IDN], "target delete requires exactly one canonical tgt id"),
    (["identity", "delete", IDN, "--ask", "wap_1"], "identity delete: --ask requires a canonical Write Approval id"),
    (["auth-method", "delete", AM, "--timeout", "-2"], "auth-method delete: --timeout must not be negative"),
])
def test_delete_command_line_refusals(brev, setup, args, message):
    lv, m, _, _ = setup
    r = run(brev, m, *args)
    assert r.code == 2, r
    assert r.err == f"error: {message}\nreason: usage\n"
    r = run(brev, m, *args, "--json")
    assert json.loads(r.err) == {"error": "usage", "reason": "usage", "message": message}
    assert lv.requests == []


# ---- identity and auth-method: the command line ----

@pytest.mark.parametrize("args,message", [
    (["identity", "create", "tgt_" + "a" * 31, "--name", "me", "--type", "password"],
     "identity create requires exactly one canonical tgt id"),
    (["auth-method", "update", AM], "update requires --env-name or --clear-env-name"),
    (["auth-method", "update", AM, "--env-name", "X", "--clear-env-name"],
     "--env-name and --clear-env-name are mutually exclusive"),
    (["identity", "update", IDN, "--name", "me", "--env-name", "X"], "environment options apply to Auth Methods"),
    (["auth-method", "update", AM, "--env-name", "X", "--length", "32"], "--length applies only to creation"),
    (["auth-method", "create", IDN, "--type", "file"],
     "--type must be password, password+totp, api-key, ssh-key, pgp-key, or config-file"),
    (["auth-method", "create", IDN, "--name", "x", "--type", "file"], "--name applies only to Identities"),
    (["auth-method", "update", AM, "--env-name", "1X"], "invalid environment variable base name"),
])
def test_graph_write_command_line_refusals(brev, setup, args, message):
    lv, m, _, _ = setup
    r = run(brev, m, *args)
    assert r.code == 2, r
    assert r.err == f"error: {message}\nreason: usage\n"
    assert lv.requests == []


# ---- target create ----

@pytest.mark.parametrize("args,message", [
    (["x", "--name", "A", "--identity", "me", "--type", "password"], "target create takes no positional arguments"),
    (["--name", "A", "--type", "password"],
     "--name and --identity require normalized nonblank names of at most 200 characters"),
    (["--name", "A", "--identity", "me", "--type", "file"],
     "--type must be password, password+totp, api-key, ssh-key, pgp-key, or config-file"),
    (["--name", "A", "--identity", "me", "--type", "password", "--matcher", "Example.COM", "--matcher", "example.com"],
     "each --matcher must be a distinct host, host:port or *.wildcard"),
    (["--name", "A", "--identity", "me", "--type", "password", "--matcher", " "],
     "each --matcher must be a distinct host, host:port or *.wildcard"),
    (["--name", "A", "--identity", "me", "--type", "password"] +
     [a for i in range(17) for a in ("--matcher", f"h{i}.example")], "at most 16 --matcher values"),
])
def test_target_create_command_line_refusals(brev, setup, args, message):
    lv, m, _, _ = setup
    r = run(brev, m, "target", "create", *args)
    assert r.code == 2, r
    assert r.err == f"error: {message}\nreason: usage\n"
    assert lv.requests == []


def test_target_create_by_an_agent_that_is_not_the_owner_points_at_save(brev, setup):
    lv, m, _, _ = setup
    r = run(brev, m, "target", "create", "--name", "A", "--identity", "me", "--type", "password",
            "--matcher", "a.example", stdin=b"pw")
    assert r.code == 2, r
    assert r.err == ('error: target create is only for an Agent that owns its Tenant; save a new Credential with: '
                     'brev save <name> --field <type> --address <host> --reason "<why>"\nreason: usage\n')
    assert not any(r.method == "POST" for r in lv.requests)
