"""brev connect end to end against the local vault, the test playing the person's browser: it reads the link
brev prints, checks the agent-key proof with the connect secret of the link's fragment, then approves,
denies or lets the code run out. Waits run on the fast clock of test builds."""
import base64
import json
import os
import pty
import stat
import subprocess

import pytest

from agentmachine import origin_of, run_on_terminal
from brevdouble.encoding import fingerprint
from brevdouble.keywrap import public_key_for
import conftest
from conftest import BREV_BIN


def base_env(home, conf, lv, **extra):
    e = conftest.base_env(home)
    e.update({"BREVANE_TEST_FAST_CLOCK": "1", "BREV_TEST_FAST_CLOCK": "1", "BREVANE_CONFIG_DIR": str(conf),
              "BREVANE_SERVER": lv.url})
    e.update(extra)
    return e


class Running:
    """brev connect as a process whose link the test reads while it waits."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([BREV_BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, bufsize=0)
        self.out_head = b""
        self.err_head = b""

    def link(self, json_mode=False) -> str:
        stream = self.proc.stderr if json_mode else self.proc.stdout
        while True:
            line = stream.readline()
            if not line:
                raise AssertionError(f"no link: {self.finish()}")
            if json_mode:
                self.err_head += line
                if line.startswith(b"{"):
                    self.waiting = json.loads(line)
                    return self.waiting["link"]
            else:
                self.out_head += line
                if line.startswith(b"  http"):
                    return line.decode().strip()

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        self.code = self.proc.returncode
        self.out = (self.out_head + out).decode()
        self.err = (self.err_head + err).decode()
        return self


@pytest.fixture
def conf(tmp_path):
    return tmp_path / "conf"


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def connect(home, conf, lv, *args, **env):
    return Running(["connect", *args], base_env(home, conf, lv, **env))


def files(conf):
    return sorted(p.name for p in conf.iterdir()) if conf.exists() else []


def test_a_new_connection_pins_and_stores_everything(home, conf, local_vault):
    lv = local_vault
    run = connect(home, conf, lv)
    link = run.link()
    assert "#s=" in link
    flow = lv.connection.approve(link, name="laptop agent")
    run.finish()
    assert run.code == 0, run.err
    assert f"check that it shows the code {flow.user_code}, and press Connect." in run.out
    assert run.out.endswith(f'Connected as "laptop agent" ({flow.agent.id}) to the Account "Acme Household".\n')
    assert "waiting for the person you work for… (the link expires in 15m0s)" in run.err
    # The service was sent what the person's browser checks.
    start = lv.double.requests_to("POST", "/agent/enrollment/device")[0].json()
    assert start["fingerprint"]["os"].startswith("linux/") and start["suggested_name"].startswith("agent@")
    # Four pins, the token and the key on the file rung (no keychain in the tests), the notice.
    assert (conf / "tenant").read_text().strip() == lv.vault.tenant.id
    assert (conf / "agent").read_text().strip() == flow.agent.id
    assert (conf / "server").read_text().strip() == origin_of(lv.url)
    active = lv.vault.tenant.active
    assert (conf / "signing-key").read_text().strip() == \
        f"v1 {lv.vault.tenant.id} {active.version} {base64.b64encode(active.signing_public_key).decode()}"
    assert (conf / "token").read_text().split("\n")[0] == flow.token
    key = base64.b64decode((conf / "agent-key").read_text().strip())
    assert public_key_for(key) == flow.public_key
    assert f"· access token: {conf / 'token'}, key: {conf / 'agent-key'} (files are 0600 in a 0700 dir)" in run.err
    assert stat.S_IMODE(conf.stat().st_mode) == 0o700
    for name in files(conf):
        if not name.startswith("."):
            assert stat.S_IMODE((conf / name).stat().st_mode) == 0o600, name
    assert not [n for n in files(conf) if n.startswith("agent-key.staged")]


def test_the_notice_tells_the_mode_of_a_config_dir_that_existed_already(home, conf, local_vault):
    """brev makes a config dir 0700 but keeps the mode of one that exists: the notice says the mode it has."""
    lv = local_vault
    conf.mkdir(mode=0o750)
    conf.chmod(0o750)
    run = connect(home, conf, lv)
    lv.connection.approve(run.link(), name="laptop agent")
    run.finish()
    assert run.code == 0, run.err
    assert f"key: {conf / 'agent-key'} (files are 0600 in a 0750 dir)" in run.err
    assert stat.S_IMODE(conf.stat().st_mode) == 0o750


def test_json_shows_the_link_on_stderr_and_the_result_on_stdout(home, conf, local_vault):
    lv = local_vault
    lv.connection.start_overrides = {"expires_in": 7200}
    run = connect(home, conf, lv, "--json")
    link = run.link(json_mode=True)
    assert run.waiting["status"] == "waiting" and run.waiting["expires_in"] == 7200
    flow = lv.connection.approve(link)
    run.finish()
    assert run.code == 0, run.err
    got = json.loads(run.out)
    assert got["connected"] is True and got["already"] is False and got["account"] == "Acme Household"
    assert got["agent"]["id"] == flow.agent.id


def connected(home, conf, lv):
    run = connect(home, conf, lv)
    flow = lv.connection.approve(run.link())
    assert run.finish().code == 0, run.err
    lv.double.clear()
    return flow


def test_an_existing_connection_is_left_alone(home, conf, local_vault):
    lv = local_vault
    flow = connected(home, conf, lv)
    before = {n: (conf / n).read_bytes() for n in files(conf)}
    lv.connection.agent_state[flow.agent.id]["status"] = "locked"
    run = connect(home, conf, lv).finish()
    assert run.code == 0, run.err
    assert run.out == (f'This machine is already connected as "laptop agent" ({flow.agent.id}). Nothing was changed.\n'
                       "It is paused: the person you work for resumes it on its page under Agents.\n")
    assert {n: (conf / n).read_bytes() for n in files(conf)} == before
    assert lv.double.requests_to("POST", "/agent/enrollment/device") == []


def test_a_removed_agent_connects_anew_and_a_paused_refusal_ends(home, conf, local_vault):
    lv = local_vault
    flow = connected(home, conf, lv)
    lv.connection.agent_state[flow.agent.id] = {"refuse": "agent_locked"}
    run = connect(home, conf, lv).finish()
    assert run.code == 5, run.err
    lv.connection.agent_state[flow.agent.id] = {"refuse": "agent_revoked"}
    run = connect(home, conf, lv)
    new = lv.connection.approve(run.link())
    run.finish()
    assert run.code == 0, run.err
    assert "notice: the connection stored on this machine no longer works (its Agent was removed) — connecting anew" \
        in run.err
    assert (conf / "agent").read_text().strip() == new.agent.id


@pytest.mark.parametrize("answer,code,reason", [("deny", 5, "denied"), ("expire", 5, "no_answer")])
def test_refused_connections_store_nothing(home, conf, local_vault, answer, code, reason):
    lv = local_vault
    run = connect(home, conf, lv)
    getattr(lv.connection, answer)(run.link())
    run.finish()
    assert run.code == code, run.err
    assert f"reason: {reason}" in run.err
    assert files(conf) == [] or all(n.startswith(".") for n in files(conf))


def test_the_code_running_out_locally_ends_with_no_answer(home, conf, local_vault):
    lv = local_vault
    lv.connection.start_overrides = {"expires_in": 0}
    run = connect(home, conf, lv)
    run.link()
    run.finish()
    assert run.code == 5, run.err
    assert "error: The request to connect this Agent ran out before it was answered.\n" \
           "hint: run brev connect again for a new code\nreason: no_answer\n" in run.err
    # 60 seconds of polls at the smallest interval of 5 seconds.
    assert 11 <= len(lv.double.requests_to("POST", "/agent/enrollment/device/poll")) <= 13


@pytest.mark.parametrize("check", [{"proof": "wrong"}, {"proof": "none"}, {"version_moved": True}])
def test_a_failed_vault_check_stores_nothing(home, conf, local_vault, check):
    lv = local_vault
    run = connect(home, conf, lv)
    lv.connection.approve(run.link(), **check)
    run.finish()
    assert run.code == 1, run.err
    assert "reason: integrity" in run.err
    assert "error: the connection was approved, but " in run.err
    assert 'hint: ask the person you work for to remove the Agent "laptop agent" on the Agents page' in run.err
    assert [n for n in files(conf) if not n.startswith(".")] == []


def test_a_lost_poll_answer_then_a_spent_code_is_an_unknown_outcome(home, conf, local_vault):
    lv = local_vault
    lv.connection.poll_faults = ["drop", "enrollment_token_invalid"]
    run = connect(home, conf, lv)
    run.link()
    run.finish()
    assert run.code == 1, run.err
    assert "an earlier poll failed in transit, so the connection may have been approved" in run.err
    assert "reason: outcome_unknown" in run.err


# ---- The skill offer on a terminal.

def connect_on_terminal(home, conf, lv, answers: bytes, *args, **env):
    """connect with a pseudo-terminal as stdin holding the answers typed ahead; the test approves the link."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([BREV_BIN, "connect", *args], stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=base_env(home, conf, lv, **env), bufsize=0)
        os.close(slave)
        slave = -1
        os.write(master, answers)
        run = Running.__new__(Running)
        run.proc, run.out_head, run.err_head = proc, b"", b""
        lv.connection.approve(run.link("--json" in args))
        return run.finish()
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


CLAUDE = ".claude/skills/brevane/SKILL.md"
CODEX = ".codex/skills/brevane/SKILL.md"


@pytest.mark.parametrize("answers,written", [
    (b"YES \n\n", [CLAUDE, CODEX]),
    (b"n\nno\n", []),
    (b"\n" + bytes([4]), [CLAUDE]),   # end of input after the first answer stops the offers
])
def test_the_skill_offer_writes_what_is_accepted(home, conf, local_vault, answers, written):
    (home / ".claude").mkdir()
    (home / ".codex").mkdir()
    run = connect_on_terminal(home, conf, local_vault, answers)
    assert run.code == 0, run.err
    for path in (CLAUDE, CODEX):
        f = home / path
        assert f.exists() == (path in written), path
        if f.exists():
            assert f.read_text().startswith("---\nname: brevane\n")
            assert stat.S_IMODE(f.stat().st_mode) == 0o644
            assert stat.S_IMODE(f.parent.stat().st_mode) == 0o755
            assert f"wrote {f}\n" in run.out
    assert f"Write the brev skill for Claude Code to {home / CLAUDE}? [Y/n] " in run.err
    if answers.endswith(bytes([4])):
        assert run.err.endswith(f"Write the brev skill for Codex to {home / CODEX}? [Y/n] \n")


def test_no_offer_for_an_existing_file_or_a_missing_tool(home, conf, local_vault):
    (home / ".claude" / "skills" / "brevane").mkdir(parents=True)
    (home / CLAUDE).write_text("mine\n")
    run = connect_on_terminal(home, conf, local_vault, b"y\ny\n")
    assert run.code == 0, run.err
    assert "Write the brev skill" not in run.err
    assert (home / CLAUDE).read_text() == "mine\n"
    assert not (home / ".codex").exists()


@pytest.mark.parametrize("args,env", [(["--json"], {}), ([], {"BREVANE_NO_INPUT": "1"})])
def test_no_offer_with_json_or_no_input(home, conf, local_vault, args, env):
    (home / ".claude").mkdir()
    run = connect_on_terminal(home, conf, local_vault, b"y\n", *args, **env)
    assert run.code == 0, run.err
    assert "Write the brev skill" not in run.err
    assert not (home / CLAUDE).exists()


def test_no_offer_when_stdin_is_a_pipe(home, conf, local_vault):
    (home / ".claude").mkdir()
    run = connect(home, conf, local_vault)
    local_vault.connection.approve(run.link())
    assert run.finish().code == 0, run.err
    assert "Write the brev skill" not in run.err
    assert not (home / CLAUDE).exists()
