"""The command frame: usage and help forms, unknown and retired commands, the failure output and the checked
writes of data."""
import json
import os
import subprocess

import pytest

from conftest import BREV_BIN

RETIRED = {
    "discover": "brev discover is gone: brev list <address> shows every Credential for an address",
    "grants": "brev grants is gone: brev list shows the Credentials this Agent may use",
    "whoami": "brev whoami is gone: brev status shows who this machine is connected as",
    "fingerprint": "brev fingerprint is gone: brev status prints this Agent's key fingerprint",
    "totp": "brev totp is gone: brev get <name> --field totp prints the one-time code",
    "request-grant": 'brev request-grant is gone: brev get <name> --reason "<why>" asks by itself, '
                     "and brev save asks to change one",
    "enroll": "brev enroll is gone: brev connect connects this machine",
    "target": "brev target is gone: brev save <name> --address <host> saves a new Credential, "
              "brev delete <name> deletes one",
    "identity": "brev identity is gone: brev save <name> --login <login> adds a login, "
                "brev delete <name> --login <login> deletes one",
    "auth-method": "brev auth-method is gone: brev save <name> --field <field> adds a field, "
                   "brev delete <name> --field <field> deletes one",
    "secret": "brev secret is gone: brev save, brev delete, brev rotate and brev always-ask take a "
              "Credential's name (brev help advanced)",
}


def main_usage(brev):
    r = brev("help")
    assert r.code == 0
    return r.out


@pytest.mark.parametrize("form", [["help"], ["-h"], ["--help"], ["help", "other"]])
def test_help_forms_print_the_main_usage_on_stdout(brev, form):
    r = brev(*form)
    assert (r.code, r.err) == (0, ""), r
    assert r.out.startswith("usage: brev <command> [flags]\n\nCommands:\n  connect ")
    assert "\nExit codes (stable contract):\n" in r.out
    assert r.out.endswith("needs_human\n")


@pytest.mark.parametrize("form", [["help", "advanced"], ["--help", "advanced"], ["-h", "advanced"]])
def test_advanced_usage(brev, form):
    r = brev(*form)
    assert (r.code, r.err) == (0, ""), r
    assert "\nAdvanced commands:\n  delete <name>" in r.out
    assert "\nMore flags of get and run:\n" in r.out
    assert "Commands:\n  connect" not in r.out


def test_no_command_is_a_usage_failure(brev):
    r = brev()
    assert r.code == 2
    assert r.out == ""
    assert r.err == main_usage(brev) + "reason: usage\n"


@pytest.mark.parametrize("word,shown", [("frobnicate", '"frobnicate"'), ("-help", '"-help"'),
                                        ("a\tb", '"a\\tb"'), ("--json", '"--json"')])
def test_unknown_command(brev, word, shown):
    r = brev(word)
    assert r.code == 2
    assert r.out == ""
    assert r.err == f"unknown command {shown}\n" + main_usage(brev) + "reason: usage\n"


@pytest.mark.parametrize("word", sorted(RETIRED))
def test_retired_commands(brev, word):
    # Also with --json: these lines are always human.
    r = brev(word, "--json")
    assert r.code == 2, r
    assert r.out == ""
    assert r.err == f"error: {RETIRED[word]}\nreason: usage\n"


def test_retired_word_does_not_touch_the_config_dir(brev, tmp_path):
    cfg = tmp_path / "cfg"
    r = brev("whoami", env={"BREVANE_CONFIG_DIR": str(cfg)})
    assert r.code == 2
    assert not cfg.exists()


@pytest.mark.parametrize("value", ["relative/dir", "x"])
def test_unresolvable_config_dir_does_not_disturb_commands_that_do_not_need_it(brev, value):
    r = brev("whoami", env={"BREVANE_CONFIG_DIR": value})
    assert r.err == f"error: {RETIRED['whoami']}\nreason: usage\n"
    r = brev("help", env={"BREVANE_CONFIG_DIR": value}, unset=("HOME",))
    assert (r.code, r.err) == (0, "")


def test_a_command_refuses_its_usage_before_it_looks_for_a_connection(brev):
    r = brev("rotate", "promote", "Mail", "Other")
    assert r.code == 2
    assert r.out == ""
    assert r.err == "error: rotate promote: exactly one Credential name is required\nreason: usage\n"


def test_json_failure_is_one_line_on_stderr(brev):
    r = brev("status", "--json")
    assert r.code == 4
    assert r.out == ""
    lines = r.err.splitlines()
    assert len(lines) == 1, r
    assert lines[0] == ('{"error":"not_authenticated","hint":"brev connect","message":"not connected: no access token '
                        'stored","reason":"not_connected"}')
    assert json.loads(lines[0])["reason"] == "not_connected"
    r = brev("status", "--json=false")
    assert r.err.startswith("error: ")


def test_failed_write_of_data_is_a_failure(brev):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([BREV_BIN, "help"], stdout=full, stderr=subprocess.PIPE,
                              env={"PATH": os.environ.get("PATH", ""), "HOME": str(brev.home),
                                   "BREVANE_NO_AUTO_UPDATE": "1"})
    assert proc.returncode == 1
    assert proc.stderr.decode() == "error: writing output: write: No space left on device\nreason: unexpected\n"


def test_closed_pipe_is_a_failure_not_a_silent_success(brev):
    # The reading end is closed before the program starts, so its first write meets a closed pipe.
    r, w = os.pipe()
    os.close(r)
    try:
        proc = subprocess.run([BREV_BIN, "help", "advanced"], stdout=w, stderr=subprocess.PIPE,
                              env={"PATH": os.environ.get("PATH", ""), "HOME": str(brev.home),
                                   "BREVANE_NO_AUTO_UPDATE": "1"}, timeout=30)
    finally:
        os.close(w)
    assert proc.returncode == 1
    assert proc.stderr.decode() == "error: writing output: write: Broken pipe\nreason: unexpected\n"


# The hidden commands __reap and __update are covered with the reaper and the updater.


@pytest.mark.parametrize("word", ["target", "identity", "auth-method", "secret"])
def test_owner_machine_commands(brev, tmp_path, word):
    cfg = tmp_path / "cfg"
    cfg.mkdir(mode=0o700)
    agent = "agt_" + "a" * 32
    (cfg / "agent").write_text(agent + "\n")
    env = {"BREVANE_CONFIG_DIR": str(cfg)}
    # Not the owner: the word is retired.
    (cfg / "owner").write_text("agt_" + "b" * 32 + "\n")
    r = brev(word, env=env)
    assert r.code == 2
    assert r.err == f"error: {RETIRED[word]}\nreason: usage\n"
    # The owner: the word is a command, whose verb is missing.
    (cfg / "owner").write_text(agent + "\n")
    r = brev(word, env=env)
    assert r.code == 2
    assert r.err.startswith("error: usage: brev ") and r.err.endswith("\nreason: usage\n"), r


IDENTITY_GONE = "--identity is gone: name the login with --login <login>"


@pytest.mark.parametrize("cmd", ["get", "run"])
@pytest.mark.parametrize("args,message", [
    (["x", "--identity", "a"], IDENTITY_GONE),
    (["x", "--identity=a", "--json"], IDENTITY_GONE),
    (["x", "---identity"], IDENTITY_GONE),
    (["--reason", "--method", "x"], "--method is gone: name one field with --field <field> (password, totp, "
                                    "api-key, ssh-key, pgp-key, file), or leave it out for the whole Credential"),
    (["x", "-approval", "ap_1"], "--approval is gone: resume an Ask with --ask <id>"),
])
def test_retired_flags_of_get_and_run(brev, cmd, args, message):
    r = brev(cmd, *args)
    assert r.code == 2, r
    assert r.out == ""
    assert r.err == f"error: brev {cmd}: {message}\nreason: usage\n"


def test_retired_flag_after_double_dash_is_not_refused(brev):
    r = brev("get", "x", "--", "--identity")
    assert "is gone" not in r.err
