"""Every command's help against the program itself: `-h` prints the usage text and one newline, every reason
word a help names is a word of the exit-code contract under its code, and a failure a command really ends
with is one its help lists."""
import json
import re

import pytest

from agentmachine import Machine
from conftest import BREV_BIN  # noqa: F401 - the binary every run uses
from http_double.server import problem

# Every command and verb whose help `-h` prints on stdout.
HELPS = [
    ["connect"], ["status"], ["server", "set"], ["pin-signing-key"], ["get"], ["run"], ["list"], ["always-ask"],
    ["clean"], ["save"], ["rotate"], ["rotate", "stage"], ["delete"], ["group"], ["group", "list"], ["claim"],
    ["recover"], ["recover", "start"], ["register"], ["update"], ["upgrade"], ["version"], ["skill"],
]
# The commands an owner machine adds.
OWNER_HELPS = [
    ["target", "create"], ["identity", "create"], ["auth-method", "create"], ["secret", "set"], ["secret", "flag"],
    ["secret", "stage"], ["secret", "delete"],
]


def contract(brev):
    """Reason word -> exit code, from the exit-code table of the skill; each word is also in the main help."""
    skill = brev("skill").out
    words = {}
    for row in re.findall(r"^\| (\d) \|([^|]*)\|", skill, re.M):
        for word in re.findall(r"`([a-z_]+)`", row[1]):
            words[word] = int(row[0])
    main = brev("help").out
    assert all(re.search(rf"\b{w}\b", main) for w in words), main
    return words


def exit_section(text):
    """The paragraph of a help that starts with "Exit codes", or ""."""
    at = text.find("Exit codes")
    if at < 0:
        return ""
    end = text.find("\n\n", at)
    return text[at:] if end < 0 else text[at:end]


def listed(section, words):
    """Reason word -> the exit code it stands under in an exit-code paragraph."""
    out = {}
    code = None
    for token in re.finditer(r"(?<![\w-])([0-5])(?![\w-])|\b([a-z]+(?:_[a-z]+)*)\b", section):
        if token.group(1) is not None:
            code = int(token.group(1))
        elif token.group(2) in words or "_" in token.group(2):
            out[token.group(2)] = code
    return out


@pytest.fixture
def owner(tmp_path, local_vault):
    return Machine.owner_marked(tmp_path, local_vault)


@pytest.mark.parametrize("words", HELPS + OWNER_HELPS, ids=" ".join)
def test_help_is_the_usage_text_and_one_newline_with_contract_words(brev, owner, words):
    r = brev(*words, "-h", env=owner.env())
    assert (r.code, r.err) == (0, ""), r
    assert r.out.startswith("usage: brev ") and r.out.endswith("\n") and not r.out.endswith("\n\n"), r.out[-200:]
    known = contract(brev)
    for word, code in listed(exit_section(r.out), known).items():
        assert known.get(word) == code, f"{word} under {code} in: {exit_section(r.out)}"
    for code, word in re.findall(r"exit\s+(\d),\s+([a-z_]+)", r.out):
        if word in known or "_" in word:
            assert known.get(word) == int(code), f"(exit {code}, {word})"


# Failures every command that talks to the service can end with, and how to cause them.
FAULTS = {
    "integrity": lambda lv, m: m.env(BREVANE_SERVER="http://127.0.0.1:9/api"),   # not the pinned server
    "paused": lambda lv, m: refuse(lv, m, problem(403, "agent_locked", "Locked")),
    "removed": lambda lv, m: refuse(lv, m, problem(401, "agent_revoked", "Revoked")),
    "busy": lambda lv, m: refuse(lv, m, problem(503, "unavailable", "Unavailable")),
    "not_connected": lambda lv, m: m.env(BREVANE_CONFIG_DIR=str(m.dir) + "-never-connected"),
}
COMMANDS = [["status"], ["list"], ["list", "git.example.net"], ["get", "GitHub"], ["run", "GitHub", "--", "true"],
            ["pin-signing-key", "--fingerprint", "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GG"], ["group", "list"],
            ["connect"], ["server", "set", "{url}"]]
# Failures of one command: the words, and what the service holds.
OWN = [
    (["get", "Closed"], "no_access"),
    (["run", "Closed", "--", "true"], "no_access"),
]


def refuse(lv, m, reply):
    lv.refusal = reply
    return m.env()


def with_json(words):
    at = words.index("--") if "--" in words else len(words)
    return words[:at] + ["--json"] + words[at:]


# server set sends the stored token only to the URL it is given: BREVANE_SERVER plays no part.
CASES = [(w, f) for w in COMMANDS for f in sorted(FAULTS) if (w[0], f) != ("server", "integrity")] + OWN


@pytest.mark.parametrize("words, fault", CASES,
                         ids=lambda v: " ".join(v) if isinstance(v, list) else v)
def test_a_failure_a_command_ends_with_is_listed_in_its_help(brev, tmp_path, local_vault, words, fault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    lv.asks.add_credential("GitHub", addresses=["git.example.net"], logins={"me": ["password"]})
    lv.asks.add_credential("Closed", logins={"me": ["password"]})
    lv.asks.allow(lv.tokens[m.token], "GitHub")
    env = FAULTS[fault](lv, m) if fault in FAULTS else m.env()
    words = [w.replace("{url}", lv.url) for w in words]
    r = brev(*with_json(words), env=dict(env, BREV_TEST_FAST_CLOCK="1"))
    assert r.code != 0, r
    ended = json.loads(r.err.strip().splitlines()[-1])["reason"]
    known = contract(brev)
    help_words = listed(exit_section(brev(words[0], "-h").out), known)
    assert ended in help_words, f"{' '.join(words)} ended with {ended}, which its help does not list: {r.err}"
    assert r.code == known[ended], r


def test_the_group_help_below_its_usage_lines_fits_80_columns(brev):
    text = brev("group", "-h").out
    body = text[text.index("\n\n"):]
    assert max(len(line) for line in body.splitlines()) <= 80, [line for line in body.splitlines() if len(line) > 80]
