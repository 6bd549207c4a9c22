"""brev status and brev server set end to end against the local vault."""
import json

import pytest

from agentmachine import Machine, origin_of
from conftest import run


@pytest.fixture
def machine(tmp_path, local_vault):
    return Machine.on(tmp_path, local_vault).connect()


def status(brev, machine, *args, **env):
    return run(brev, machine, "status", *args, fast_clock=False, TZ="UTC", **env)


def test_status_lines(brev, machine, local_vault):
    machine.pin()
    local_vault.connection.agent_state[machine.agent_id] = {"display_name": "laptop", "trust": "trusted",
                                                            "read_only": True,
                                                            "organizing_until": "2999-01-02T03:04:00Z"}
    r = status(brev, machine)
    assert r.code == 0, r
    assert r.out == (f"agent:   laptop ({machine.agent_id})\n"
                     "account: Acme Household\n"
                     "state:   Active, Trusted\n"
                     "storage: file\n"
                     f"key:     {Machine.key_fingerprint(machine)}\n"
                     f"vault:   {machine.fingerprint()} (version 1)\n"
                     "saving:  Read only (no save, change or delete until it is turned off on the Agent's page)\n"
                     "organizing: until 2999-01-02 03:04\n"
                     f"server:  {machine.double.url}\n")


def test_status_json(brev, machine, local_vault):
    local_vault.connection.agent_state[machine.agent_id] = {"organizing_until": "2000-01-01T00:00:00Z"}
    r = status(brev, machine, "--json")
    assert r.code == 0, r
    got = json.loads(r.out)
    assert got["agent"]["id"] == machine.agent_id
    assert got["account"] == {"id": machine.tenant_id, "display_name": "Acme Household"}
    assert got["storage"] == "file" and got["vault_fingerprint"] is None
    assert got["key_fingerprint"] == Machine.key_fingerprint(machine)
    assert "organizing_until" not in got and "pending_recovery" not in got


def test_a_paused_agent_reads_paused_and_exits_0(brev, machine, local_vault):
    local_vault.connection.agent_state[machine.agent_id] = {"status": "locked"}
    r = status(brev, machine)
    assert r.code == 0, r
    assert "state:   Paused\n" in r.out


def test_missing_id_pins_are_backfilled_only_with_the_stored_token(brev, tmp_path, local_vault):
    m = Machine.on(tmp_path, local_vault).connect(pins=False)
    (tmp_path / "tok").write_text(m.token + "\n")
    r = brev("status", "--token", f"@{tmp_path / 'tok'}", env=m.env())
    assert r.code == 0, r
    assert m.read("tenant") is None and m.read("agent") is None
    r = brev("status", env=m.env())
    assert r.code == 0, r
    assert m.read("tenant").strip() == m.tenant_id and m.read("agent").strip() == m.agent_id


def test_a_different_pinned_agent_is_warned_about_and_kept(brev, machine):
    machine.write("agent", "agt_" + "b" * 32 + "\n")
    r = status(brev, machine)
    assert r.code == 0, r
    assert (f"warning: the server reports agent {machine.agent_id} but this machine holds agt_{'b' * 32} — this "
            "machine's stands; tell the person you work for\n") in r.err
    assert machine.read("agent").strip() == "agt_" + "b" * 32


@pytest.mark.parametrize("key,line,warning", [
    (None, "MISSING", "warning: key: MISSING — this machine holds a connection but no key"),
    ("not base64!\n", "UNREADABLE", "warning: agent key: agent key in"),
])
def test_key_line(brev, machine, key, line, warning):
    if key is None:
        (machine.dir / "agent-key").unlink()
    else:
        machine.write("agent-key", key)
    r = status(brev, machine)
    assert r.code == 0, r
    assert f"key:     {line}\n" in r.out
    assert warning in r.err


def test_a_vault_pin_of_another_account_reads_unreadable(brev, machine):
    machine.pin(tenant_id="tnt_" + "c" * 32)
    r = status(brev, machine, "--json")
    assert r.code == 0, r
    assert json.loads(r.out)["vault_fingerprint"] is None
    assert "warning: the vault fingerprint held in" in r.err and "belongs to the Account tnt_" in r.err
    r = status(brev, machine)
    assert "vault:   UNREADABLE\n" in r.out


def test_the_recovery_warning_is_printed_once(brev, machine, local_vault):
    local_vault.connection.headers = [("Brevane-Pending-Recovery", "2030-01-02T03:04:05Z")]
    local_vault.connection.pending_recovery = {"id": "rec_1", "status": "pending",
                                               "requested_at": "2030-01-01T03:04:05Z",
                                               "completable_at": "2030-01-02T03:04:05Z",
                                               "expires_at": "2030-01-09T03:04:05Z"}
    r = status(brev, machine, "--json")
    assert r.code == 0, r
    assert r.err.count("warning: a recovery of this Account was requested") == 1
    assert json.loads(r.out)["pending_recovery"]["id"] == "rec_1"


@pytest.mark.parametrize("refusal,code", [("agent_revoked", 4), ("agent_locked", 5), ("not_authenticated", 4)])
def test_status_fails_only_on_the_whoami(brev, machine, local_vault, refusal, code):
    local_vault.connection.agent_state[machine.agent_id] = {"refuse": refusal}
    assert status(brev, machine).code == code


# ---- server set.

def server_set(brev, machine, url, *args, **env):
    return brev("server", "set", url, *args, env=machine.env(**env))


def test_server_set_with_the_pinned_origin_in_another_form(brev, machine):
    url = machine.double.url.replace("http://127.0.0.1", "HTTP://127.0.0.1") + "/"
    r = server_set(brev, machine, url, "--json")
    assert r.code == 0, r
    got = json.loads(r.out)
    assert got["server"] == origin_of(machine.double.url)
    assert got["previous"] == origin_of(machine.double.url)
    assert got["agent"]["id"] == machine.agent_id
    (req,) = machine.double.requests
    assert req.header("Brevane-Rotation") is not None and "notice:" not in r.err


def test_server_set_creates_a_missing_pin_and_notices_BREVANE_SERVER(brev, machine):
    (machine.dir / "server").unlink()
    env = machine.env()
    url = env.pop("BREVANE_SERVER")
    r = brev("server", "set", url, env=env)
    # The request went to the URL given even though BREVANE_SERVER is unset.
    assert r.code == 0, r
    assert r.out == f"API origin pinned: {origin_of(url)} (agent {machine.agent_id})\n"
    assert f"notice: later runs must connect there too — set BREVANE_SERVER={url}\n" in r.err
    assert machine.read("server").strip() == origin_of(url)


def test_server_set_refuses_another_agent_and_moves_nothing(brev, machine):
    machine.write("server", "https://old.example\n")
    machine.write("agent", "agt_" + "d" * 32 + "\n")
    r = server_set(brev, machine, machine.double.url, "--json")
    assert r.code == 1, r
    got = json.loads(r.err.strip())
    assert got["error"] == "server_mismatch" and got["server"] == origin_of(machine.double.url)
    assert machine.read("server").strip() == "https://old.example"


@pytest.mark.parametrize("status_code,code", [(401, 4), (403, 3), (404, 3), (418, 1)])
def test_server_set_on_something_that_is_not_the_service(brev, machine, status_code, code):
    from http_double.server import html
    machine.double.script("GET", "/agent/self", html(status_code))
    r = server_set(brev, machine, machine.double.url)
    assert r.code == code, r
    assert "the URL given to brev server set" in r.err


@pytest.mark.parametrize("args,env,message", [
    ([], {}, "server: the only subcommand is set — brev server set <url>"),
    (["get"], {}, "server: the only subcommand is set — brev server set <url>"),
    (["set"], {}, "server set: give exactly one URL — brev server set <url>"),
    (["set", "http://vault.example.com/api"], {}, "refusing plaintext API endpoint"),
    (["set", "URL"], {"BREVANE_TOKEN": "t"}, "server set: BREVANE_TOKEN is set"),
    (["set", "URL", "--timeout", "-1"], {}, "server set: --timeout must be a positive number of seconds"),
])
def test_server_set_usage(brev, machine, args, env, message):
    args = [machine.double.url if a == "URL" else a for a in args]
    r = brev("server", *args, env=machine.env(**env))
    assert r.code == 2, r
    assert message in r.err
    assert machine.double.requests == []


def test_a_connection_out_of_reach_in_the_keychain_is_one_warning(brev, tmp_path, machine):
    # Token and key only in an OS keychain this login cannot reach (the tests have no session bus).
    (machine.dir / "token").unlink()
    (machine.dir / "agent-key").unlink()
    (tmp_path / "tok").write_text(machine.token + "\n")
    r = status(brev, machine, "--token", f"@{tmp_path / 'tok'}")
    assert r.code == 0, r
    assert r.err.count("this machine's connection is most likely stored there") == 1, r.err
    assert "storage: keychain (not reachable from here)\n" in r.out
    assert "key:     keychain (not reachable from here)\n" in r.out
    r = status(brev, machine, "--json", "--token", f"@{tmp_path / 'tok'}")
    assert json.loads(r.out)["storage"] == "keychain_unreachable"


def test_server_set_without_id_pins_moves_on_any_accepting_origin(brev, tmp_path, local_vault):
    m = Machine.on(tmp_path, local_vault).connect(pins=False, server=False)
    r = server_set(brev, m, m.double.url, "--json")
    assert r.code == 0, r
    assert json.loads(r.out)["previous"] is None
    assert m.read("server").strip() == origin_of(m.double.url)
