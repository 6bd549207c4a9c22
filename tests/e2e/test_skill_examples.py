"""The skill's examples are what the program answers: every example command of `brev skill` runs against the
local vault, set up with the example's names, and each line the skill shows has the shape of the line the
program printed (ids, clock times, fingerprints and URLs stand for any; letters and digits keep their case).
The README's examples run the same way, as a shell runs them: a README example that stops working fails here."""
import os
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


def example_tools(tmp_path):
    """A directory of the programs the examples run under brev run, and the environment that finds them."""
    tools = tmp_path / "bin"
    tools.mkdir()
    hubcli = tools / "hubcli"
    hubcli.write_text('#!/bin/sh\ntest -n "$HUB_TOKEN"\n')
    hubcli.chmod(stat.S_IRWXU)
    return tools


def example_env(brev, m, tools) -> dict:
    return dict(m.env(BREV_TEST_FAST_CLOCK="1"), HOME=str(brev.home), BREVANE_NO_AUTO_UPDATE="1",
                PATH=f"{tools}:/usr/bin:/bin", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/brev-test-bus")


def test_every_line_the_skill_shows_has_the_shape_of_real_output(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    vault_of_the_examples(lv, m)
    tools = example_tools(tmp_path)

    blocks = examples(brev("skill").out)
    assert [words[:2] for words, _ in blocks] == [
        ["brev", "list"], ["brev", "get"], ["brev", "get"], ["brev", "run"], ["brev", "save"], ["brev", "status"]]
    env = example_env(brev, m, tools)
    for words, shown in blocks:
        p = subprocess.run([BREV_BIN, *words[1:]], capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
        printed = (p.stderr + p.stdout).decode().splitlines()
        assert p.returncode == 0, (words, printed)
        assert [shape(s) for s in shown] == [shape(s) for s in printed], (words, shown, printed)


# ---- The README ----

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_examples(text: str) -> list:
    """The command lines of the README's example block (the indented block under "Using it day to day"), each
    without its comment; a line that is only a comment goes on the comment of the line before."""
    section = text[text.index("## Using it day to day"):]
    section = section[:section.index("\n#", 1)]
    commands = []
    for line in section.split("\n"):
        if not line.startswith("    ") or not line.strip() or line.strip().startswith("#"):
            continue
        commands.append(re.sub(r"\s+#.*$", "", line.strip()))
    return commands


def vault_of_the_readme(lv, m):
    """The skill's vault, with what the README's examples add: a token for brev run, and a person who answers
    a write Ask and gives an answer for a Credential the Agent saved itself."""
    vault_of_the_examples(lv, m)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("example-token", logins={"ci": ["api-key"]})
    lv.values.set("example-token", "ci", "api-key", b"hub_example", readers=[agent], env_name="HUB_TOKEN")
    lv.asks.allow(agent, "example-token")


def test_every_example_of_the_readme_runs_as_written(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    vault_of_the_readme(lv, m)
    env = dict(example_env(brev, m, example_tools(tmp_path)), value="correct-horse-new-database")
    (tmp_path / "new-value").write_text("quarterly-rotated-value")
    (tmp_path / "bin" / "brev").symlink_to(os.path.abspath(BREV_BIN))

    commands = readme_examples(open(README, encoding="utf-8").read())
    verbs = [" ".join(shlex.split(c.split(" | ")[-1])[1:3 if " rotate " in f" {c}" else 2]) for c in commands]
    assert verbs == ["connect", "status", "list", "list", "get", "get", "run", "save", "save", "rotate stage", "get",
                     "rotate promote"], commands
    printed = {}
    for command in commands:
        p = subprocess.run(["/bin/bash", "-c", command], capture_output=True, env=env, cwd=tmp_path,
                           stdin=subprocess.DEVNULL, timeout=60)
        assert p.returncode == 0, (command, p.stdout.decode(), p.stderr.decode())
        printed[command] = p.stdout.decode()
    staged = next(out for command, out in printed.items() if "--staged" in command)
    assert staged == "quarterly-rotated-value\n"
    # The promoted value is the current one: what any later read is served.
    secret = next(am.secrets["password"] for i in lv.asks.credentials["example-db"].target.identities.values()
                  for am in i.methods.values())
    current = lv.secretwrites.current(secret).number
    assert dict(lv.secretwrites.stored[secret.id])[current].plaintext == b"quarterly-rotated-value"
