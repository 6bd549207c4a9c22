"""The local vault as a user meets it: a scenario file sets up the Account and its person, and brev's writes are
kept, so that what one command saved, staged, promoted, deleted or moved is what the next command reads. The
person's No, a person who never answers and a paused Agent end brev with exit 5 and the message for the person."""
import base64
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import time

import pytest

from agentmachine import Machine
from conftest import run
from localvault.scenario import Scenario
from localvault.values import totp

REASON = ["--reason", "try the local vault"]


def scenario(**changes) -> dict:
    data = {
        "account": "Acme Household",
        "answers": {"writes": "yes", "grant_requests": "yes"},
        "credentials": [
            {"name": "Stripe", "addresses": ["api.stripe.com"], "login": "ops", "method": "api-key",
             "values": {"api-key": "sk_test_first"}, "group": "Work"},
            {"name": "Mail", "login": "me", "method": "password", "values": {"password": "mail-pass"},
             "ask": "once"},
        ],
    }
    data.update(changes)
    return data


@pytest.fixture
def machine(tmp_path, local_vault):
    """A connected machine on a local vault, set up by a scenario the test passes in."""
    def connect(data: dict) -> Machine:
        lv = local_vault
        play = Scenario(lv, data)
        m = Machine.pinned(tmp_path, lv)
        play.welcome(lv.tokens[m.token])
        return m
    return connect


def lines(r) -> list:
    return r.out.splitlines()


def test_what_brev_saves_stages_promotes_and_deletes_is_what_later_commands_read(brev, machine):
    m = machine(scenario())
    r = run(brev, m, "save", "lv-new", "--address", "lv.example.org", "--field", "api-key", *REASON,
            stdin=b"lv-new-value")
    assert r.code == 0 and "saved\tnew_credential" in r.out, r
    r = run(brev, m, "get", "lv-new", "--field", "api-key", *REASON)
    assert (r.code, r.out) == (0, "lv-new-value\n"), r

    r = run(brev, m, "rotate", "stage", "Stripe", "--field", "api-key", *REASON, stdin=b"sk_test_second")
    assert r.code == 0, r
    r = run(brev, m, "get", "Stripe", "--staged", "--field", "api-key")
    assert (r.code, r.out) == (0, "sk_test_second\n"), r
    r = run(brev, m, "get", "Stripe", "--field", "api-key", "--again")
    assert (r.code, r.out) == (0, "sk_test_first\n"), r
    r = run(brev, m, "rotate", "promote", "Stripe", "--field", "api-key")
    assert r.code == 0, r
    r = run(brev, m, "get", "Stripe", "--field", "api-key", "--again")
    assert (r.code, r.out) == (0, "sk_test_second\n"), r

    r = run(brev, m, "list")
    assert [line.split("\t")[0] for line in lines(r)] == ["Stripe", "Mail", "lv-new"], r
    r = run(brev, m, "delete", "lv-new", *REASON)
    assert r.code == 0, r
    r = run(brev, m, "list")
    assert (r.code, [line.split("\t")[0] for line in lines(r)]) == (0, ["Stripe", "Mail"]), r


def test_a_discarded_candidate_is_gone_and_a_group_move_shows_in_the_list(brev, machine):
    m = machine(scenario())
    assert run(brev, m, "rotate", "stage", "Stripe", "--field", "api-key", *REASON, stdin=b"sk_test_dropped").code == 0
    r = run(brev, m, "rotate", "discard", "Stripe", "--field", "api-key")
    assert r.code == 0, r
    r = run(brev, m, "get", "Stripe", "--staged", "--field", "api-key")
    assert r.code != 0 and r.out == "", r
    r = run(brev, m, "get", "Stripe", "--field", "api-key", "--again")
    assert (r.code, r.out) == (0, "sk_test_first\n"), r

    r = run(brev, m, "group", "move", "Stripe", "--to", "Home", *REASON)
    assert r.code == 2 and "Home" in r.err, r    # move never creates a Group
    assert run(brev, m, "group", "create", "Home").code == 0
    r = run(brev, m, "group", "move", "Stripe", "--to", "Home")
    assert r.code == 0, r
    r = run(brev, m, "list")
    assert lines(r)[0].split("\t")[0] == "Stripe" and lines(r)[0].endswith('\t"Home"'), r


def public_key_of(path: str) -> str:
    shown = subprocess.run(["ssh-keygen", "-y", "-f", path], capture_output=True, check=True, text=True).stdout
    return shown.split()[1]


def test_a_staged_key_pair_is_handed_over_then_promoted(brev, machine):
    data = scenario()
    data["credentials"].append({"name": "deploy-key", "login": "deploy", "method": "ssh-key",
                                "values": {"ssh-key": {"generate": "ed25519"}}})
    m = machine(data)
    r = run(brev, m, "rotate", "stage", "deploy-key", "--field", "ssh-key", "--generate", "--passphrase", "none",
            *REASON)
    assert r.code == 0, r
    new_key = next(line.split()[1] for line in lines(r) if line.startswith("ssh-ed25519 "))
    r = run(brev, m, "get", "deploy-key", "--staged", "--field", "ssh-key")
    assert r.code == 0 and public_key_of(lines(r)[-1]) == new_key, r
    r = run(brev, m, "get", "deploy-key", "--field", "ssh-key")
    assert r.code == 0 and public_key_of(lines(r)[-1]) != new_key, r
    assert run(brev, m, "rotate", "promote", "deploy-key", "--field", "ssh-key").code == 0
    r = run(brev, m, "get", "deploy-key", "--field", "ssh-key", "--again")
    assert r.code == 0 and public_key_of(lines(r)[-1]) == new_key, r


def test_a_saved_one_time_code_seed_gives_its_codes(brev, machine, tmp_path):
    m = machine(scenario())
    seed = tmp_path / "seed"
    seed.write_text("JBSWY3DPEHPK3PXP")
    seed.chmod(0o600)
    r = run(brev, m, "save", "lv-mail", "--address", "mail.example.org", "--field", "password", "--totp-file",
            str(seed), *REASON, stdin=b"mail-pass")
    assert r.code == 0, r
    before = totp(base64.b32decode("JBSWY3DPEHPK3PXP"), time.time())
    r = run(brev, m, "get", "lv-mail", *REASON)
    after = totp(base64.b32decode("JBSWY3DPEHPK3PXP"), time.time())
    assert r.code == 0 and lines(r)[0] == "password\tmail-pass", r
    assert lines(r)[1] in (f"totp\t{before}", f"totp\t{after}"), r



@pytest.mark.parametrize("data,words,reason,message", [
    (scenario(answers={"writes": "no"}),
     ["save", "lv-new", "--address", "lv.example.org", "--field", "password", *REASON],
     "denied", r"The write Ask wap_\w+ was answered No, so nothing was saved or changed\."),
    (scenario(answers={"reads": "no"}),
     ["get", "Mail", *REASON],
     "denied", r"The Ask rap_\w+ was answered No, so nothing was handed over\."),
    (scenario(answers={"reads": "never"}),
     ["get", "Mail", *REASON],
     "no_answer", r"The Ask rap_\w+ got no answer within 15 min\. It stays open for a while: answering it lets "
                  r"the next try through\."),
    (scenario(answers={"writes": "never"}),
     ["save", "lv-new", "--address", "lv.example.org", "--field", "password", *REASON, "--wait", "1s"],
     "no_answer", r"The write Ask wap_\w+ got no answer in time, so nothing was saved or changed\."),
    (scenario(answers={"reads": "pause"}),
     ["get", "Mail", *REASON],
     "paused", r"This Agent is paused\. It gets nothing until it is resumed on the Agent's page in brevane\."),
], ids=["write-no", "read-no", "read-never", "write-never", "read-pause"])
def test_the_persons_answers_end_with_exit_5_and_the_message_for_them(brev, machine, data, words, reason, message):
    m = machine(data)
    r = run(brev, m, *words, stdin=b"new-value")
    assert (r.code, r.out) == (5, ""), r
    assert re.search(message, r.err) and f"reason: {reason}\n" in r.err, r


def test_an_answer_given_for_one_credential_holds_for_its_asks_alone(brev, machine):
    data = scenario()
    data["credentials"][0].update({"answer": "no"})
    m = machine(data)
    r = run(brev, m, "rotate", "stage", "Stripe", "--field", "api-key", *REASON, stdin=b"sk_test_second")
    assert r.code == 5 and "reason: denied" in r.err, r
    r = run(brev, m, "save", "lv-new", "--address", "lv.example.org", "--field", "password", *REASON,
            stdin=b"pw")
    assert r.code == 0, r
    r = run(brev, m, "get", "Mail", *REASON)
    assert (r.code, r.out) == (0, "mail-pass\n"), r


def test_a_paused_agent_stays_paused(brev, machine):
    data = scenario()
    data["credentials"][1].update({"answer": "pause"})
    m = machine(data)
    assert run(brev, m, "get", "Mail", *REASON).code == 5
    r = run(brev, m, "list")
    assert r.code == 5 and "reason: paused" in r.err, r


# The local vault answers as the service does where a name, a token or an Ask is wrong or repeated.

DEMO = pathlib.Path(__file__).resolve().parents[1] / "service" / "localvault" / "scenarios" / "demo.json"


def test_a_wrong_access_token_is_not_connected(brev, machine):
    m = machine(scenario())
    r = run(brev, m, "status", BREVANE_TOKEN="tok_" + "0" * 40)
    assert r.code == 4 and "reason: not_connected\n" in r.err, r


@pytest.mark.parametrize("words,stage,message", [
    (["get", "Stripe", "--login", "nobody"], None, r"Stripe has no login named nobody"),
    (["get", "Stripe", "--login", "nobody", "--field", "totp"], None, r"Stripe has no login named nobody"),
    (["get", "Mail", "--login", "nobody", *REASON], None, r"Mail has no login named nobody"),
    (["get", "lv-missing", *REASON], None, r"no Credential is named lv-missing"),
    (["get", "Stripe", "--staged", "--field", "api-key"], "discard", r"holds no staged value"),
    (["get", "Stripe", "--staged"], None, r"holds no staged value"),
], ids=["no-login", "no-login-of-a-code", "no-login-of-an-asked-credential", "yes-without-adding", "staged-after-discard",
        "never-staged"])
def test_a_name_that_does_not_exist_is_not_found(brev, machine, local_vault, words, stage, message):
    m = machine(scenario())
    if stage:
        assert run(brev, m, "rotate", "stage", "Stripe", "--field", "api-key", *REASON, stdin=b"sk_x").code == 0
        assert run(brev, m, "rotate", stage, "Stripe", "--field", "api-key").code == 0
    r = run(brev, m, *words)
    assert (r.code, r.out) == (2, ""), r
    assert "reason: not_found\n" in r.err and re.search(message, r.err), r
    assert not local_vault.asks.approvals, "the person was asked about something that does not exist"


def test_the_demo_credential_of_one_file_has_a_named_login_that_save_and_always_ask_accept(brev, machine):
    m = machine(json.loads(DEMO.read_text()))
    r = run(brev, m, "save", "app-config", "--field", "file", *REASON, stdin=b"[database]\nhost = db2\n")
    assert r.code == 0, r
    r = run(brev, m, "always-ask", "app-config")
    assert r.code == 0, r


def ask_ids(r) -> list:
    return [line for line in lines(r) if line.startswith("rap_")]


def test_running_the_same_command_again_joins_its_open_asks(brev, machine, local_vault):
    data = scenario(answers={"reads": "never", "writes": "yes", "grant_requests": "yes"})
    data["credentials"].append({"name": "Bank", "login": "me", "method": "password", "values": {"password": "b"},
                                "ask": "once"})
    m = machine(data)
    first = run(brev, m, "get", "Mail", "--with", "Bank", *REASON, "--no-wait")
    again = run(brev, m, "get", "Mail", "--with", "Bank", *REASON, "--no-wait")
    assert first.code == again.code == 0, (first, again)
    mail, bank = ask_ids(first)
    assert ask_ids(again) == [mail, bank], again
    records = [local_vault.asks.approvals[ask].record() for ask in (mail, bank)]
    assert records[0]["run_group_id"] == records[1]["run_group_id"] and records[0]["run_group_id"].startswith("rg_")

    alone = run(brev, m, "get", "Mail", *REASON, "--no-wait")
    assert (alone.code, ask_ids(alone)) == (0, [mail]), alone
    assert len(local_vault.asks.approvals) == 2, "running a command again filed new Asks"


def test_a_restarted_local_vault_keeps_its_port_and_what_brev_saved(brev, tmp_path):
    from localvault import LocalVault
    from localvault import state as kept

    path = tmp_path / "vault.state"
    text = DEMO.read_bytes()
    lv = LocalVault().start()
    try:
        play = Scenario.parse(lv, text)
        kept.keep(lv, str(path), hashlib.sha256(text).hexdigest())
        m = Machine.pinned(tmp_path, lv)
        play.welcome(lv.tokens[m.token])
        r = run(brev, m, "save", "lv-kept", "--address", "kept.example.org", "--field", "api-key", *REASON,
                stdin=b"kept-value")
        assert r.code == 0, r
    finally:
        lv.stop()
    assert path.stat().st_mode & 0o777 == 0o600

    service = pathlib.Path(__file__).resolve().parents[1] / "service"
    vault = subprocess.Popen([sys.executable, "-m", "localvault", "--scenario", str(DEMO), "--state", str(path)],
                             cwd=service, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        url = vault.stdout.readline().strip()
        assert url == lv.url, (url, vault.stderr.read() if not url else "")
        r = run(brev, m, "status")
        assert r.code == 0, r
        r = run(brev, m, "get", "lv-kept", "--field", "api-key", *REASON)
        assert (r.code, r.out) == (0, "kept-value\n"), r
    finally:
        vault.stdin.close()
        vault.wait(timeout=30)
