"""The skill's examples are what the program answers: every example command of `brev skill` runs against the
local vault, set up with the example's names, and each line the skill shows has the shape of the line the
program printed (ids, clock times, fingerprints and URLs stand for any; letters and digits keep their case)."""
import re
import shlex
import stat
import subprocess

from agentmachine import Machine
from conftest import BREV_BIN

# What varies from one run to the next; the rest of a line keeps its punctuation, spacing and letter case.
SHAPES = re.compile(r"(?P<url>https?://\S+)|(?P<fingerprint>\b[0-9A-Z]{4}(?:-[0-9A-Z]{2,4}){6}\b)"
                    r"|(?P<id>\b(?:rap|greq|wap|agt)_[\w…]+)|(?P<time>\b\d\d:\d\d\b)"
                    r"|(?P<upper>[A-Z]+)|(?P<lower>[a-z]+)|(?P<digits>\d+)")
TOKENS = {"url": "<url>", "fingerprint": "<fingerprint>", "id": "<id>", "time": "<time>", "upper": "A",
          "lower": "a", "digits": "9"}


def shape(line: str) -> str:
    return SHAPES.sub(lambda m: TOKENS[m.lastgroup], line)


def examples(skill: str):
    """(command words, shown lines) of every example block of the skill's loop."""
    blocks, command, shown = [], None, []
    lines = skill[skill.index("## The loop"):skill.index("## Rules")].split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("       $ "):
            if command is not None:
                blocks.append((command, shown))
            text = line[len("       $ "):]
            while text.endswith("\\"):
                i += 1
                text = text[:-1] + lines[i].strip()
            command, shown = shlex.split(text), []
        elif line.startswith("       ") and command is not None:
            shown.append(line[len("       "):])
        elif line.strip() and command is not None:
            blocks.append((command, shown))
            command = None
        i += 1
    if command is not None:
        blocks.append((command, shown))
    return blocks


def vault_of_the_examples(lv, m):
    """The local vault holding what the skill's examples name."""
    agent = lv.tokens[m.token]
    lv.connection.agent_state[agent.id] = {"display_name": "build-runner"}
    lv.connection.tenant_name = "Sam Example"
    lv.asks.add_credential("example-git", addresses=["git.example.net"], logins={"deploy-bot": ["password+totp"]})
    lv.values.set("example-git", "deploy-bot", "password", b"hunter2-example", readers=[agent])
    lv.values.set("example-git", "deploy-bot", "totp", code="123456", expires_in=20)
    lv.asks.allow(agent, "example-git", ask=["pending", "approved"])
    lv.asks.add_credential("example-mirror", addresses=["git.example.net"], logins={"mirror-bot": ["password"]})
    lv.values.set("example-mirror", "mirror-bot", "password", b"hunter2-example", readers=[agent])
    lv.asks.grant_request_states = ["pending", "approved"]
    lv.asks.add_credential("example-hub-token", logins={"ci": ["api-key"]})
    lv.values.set("example-hub-token", "ci", "api-key", b"hub_example", readers=[agent], env_name="HUB_TOKEN")
    lv.asks.allow(agent, "example-hub-token")
    lv.writeapprovals.states = ["pending", "approved"]


def test_every_line_the_skill_shows_has_the_shape_of_real_output(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    vault_of_the_examples(lv, m)
    tools = tmp_path / "bin"
    tools.mkdir()
    hubcli = tools / "hubcli"
    hubcli.write_text('#!/bin/sh\ntest -n "$HUB_TOKEN"\n')
    hubcli.chmod(stat.S_IRWXU)

    blocks = examples(brev("skill").out)
    assert [words[:2] for words, _ in blocks] == [
        ["brev", "list"], ["brev", "get"], ["brev", "get"], ["brev", "run"], ["brev", "save"], ["brev", "status"]]
    env = dict(m.env(BREV_TEST_FAST_CLOCK="1"), HOME=str(brev.home), BREVANE_NO_AUTO_UPDATE="1",
               PATH=f"{tools}:/usr/bin:/bin", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/brev-test-bus")
    for words, shown in blocks:
        p = subprocess.run([BREV_BIN, *words[1:]], capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
        printed = (p.stderr + p.stdout).decode().splitlines()
        assert p.returncode == 0, (words, printed)
        assert [shape(s) for s in shown] == [shape(s) for s in printed], (words, shown, printed)
