"""brev pin-signing-key end to end: the person's confirmation on a terminal or by --fingerprint, the pin
that never moves back, and the Agent client it opens (API-origin pin, renewed tokens)."""
import json
import os

import pytest

from agentmachine import Machine, origin_of, run_on_terminal
from brevdouble.vault import Vault
from conftest import BREV_BIN
from http_double.server import json_reply, with_successor


@pytest.fixture
def machine(tmp_path, http_double):
    m = Machine(tmp_path, http_double)
    m.vault.tenant.rotate()  # version 2, linked from version 1
    m.connect()
    m.serve_signing_keys()
    return m


def pin_on_terminal(brev, machine, answer, *args, **env):
    return run_on_terminal(BREV_BIN, ["pin-signing-key", *args], machine.env(**env), brev.home, answer)


def error_json(r):
    return json.loads(r.err.strip().splitlines()[-1])


def test_yes_at_the_prompt_pins_the_served_key(brev, machine):
    r = pin_on_terminal(brev, machine, b"y\n")
    assert r.code == 0, r
    fp = machine.fingerprint()
    assert r.out == f"vault fingerprint taken: {fp} (vault key version 2)\n"
    assert f"The server names this as the Account's vault key (vault key version 2):\n\n  {fp}\n\n" in r.err
    assert r.err.endswith("Pin this key? Answer y only after comparing the two. [y/N] ")
    assert machine.read("signing-key").strip() == machine.pin_line().strip()
    assert oct((machine.dir / "signing-key").stat().st_mode & 0o777) == "0o600"


def test_a_pin_moved_while_the_person_compared_is_kept(brev, machine):
    machine.vault.tenant.rotate()  # version 3 exists, the service still names version 2 as active
    machine.serve_signing_keys(machine.signing_keys(active=2))
    machine.pin(version=1)
    r = run_on_terminal(BREV_BIN, ["pin-signing-key"], machine.env(), brev.home, b"y\n",
                        before_answer=lambda: machine.pin(version=3))
    assert r.code == 3, r
    assert "reason: changed" in r.err and "hint: run the same command again" in r.err
    assert machine.read("signing-key").strip() == machine.pin_line(3).strip()


@pytest.mark.parametrize("answer", [b"n\n", b"\n", b"yess\n"])
def test_anything_but_yes_pins_nothing(brev, machine, answer):
    r = pin_on_terminal(brev, machine, answer)
    assert r.code == 5, r
    assert "error: The fingerprint was not confirmed, so nothing was pinned.\nreason: denied\n" in r.err
    assert machine.read("signing-key") is None


@pytest.mark.parametrize("args,env", [([], {"BREVANE_NO_INPUT": "0"}), (["--json"], {})])
def test_no_prompt_without_a_fingerprint_is_a_usage_error(brev, machine, args, env):
    r = pin_on_terminal(brev, machine, b"y\n", *args, **env)
    assert r.code == 2, r
    assert "pin-signing-key: no terminal to confirm on (or --json or BREVANE_NO_INPUT is set)" in r.err
    assert "Pin this key?" not in r.err
    assert machine.double.requests == []


def fingerprint_forms(fp):
    return [fp.lower(), fp.replace("-", ""), fp.replace("0", "O").replace("1", "l"), " " + fp.lower() + " "]


def test_fingerprint_is_read_leniently(brev, tmp_path, http_double):
    vault = Vault()
    while not any(c in Machine(tmp_path, http_double, vault).fingerprint() for c in "01"):
        vault = Vault()
    m = Machine(tmp_path, http_double, vault).connect()
    m.serve_signing_keys()
    for form in fingerprint_forms(m.fingerprint()):
        (m.dir / "signing-key").unlink(missing_ok=True)
        r = brev("pin-signing-key", "--fingerprint", form, "--json", env=m.env())
        assert r.code == 0, (form, r)
        assert json.loads(r.out) == {"pinned": True, "signing_key_fingerprint": m.fingerprint(),
                                     "tenant_key_version": 1, "previous": None}
        assert m.read("signing-key").strip() == m.pin_line().strip()


def test_a_mismatch_never_shows_the_served_fingerprint(brev, machine):
    other = Machine(machine.dir.parent, machine.double).fingerprint()
    r = brev("pin-signing-key", "--fingerprint", other, env=machine.env())
    assert r.code == 1, r
    assert "error: the vault key the server names does not have the fingerprint given — nothing was pinned" in r.err
    assert "reason: integrity" in r.err
    assert machine.fingerprint() not in r.out + r.err
    assert machine.read("signing-key") is None


def test_the_key_already_held_is_confirmed_and_left_untouched(brev, machine):
    machine.pin()
    path = machine.dir / "signing-key"
    os.utime(path, (1_000_000, 1_000_000))
    r = pin_on_terminal(brev, machine, b"yes\n")
    assert r.code == 0, r
    assert "Pin this key?" in r.err
    assert r.out == f"vault fingerprint already held: {machine.fingerprint()} (vault key version 2)\n"
    assert path.stat().st_mtime == 1_000_000
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), "--json", env=machine.env())
    assert r.code == 0, r
    got = json.loads(r.out)
    assert got["previous"] == {"signing_key_fingerprint": machine.fingerprint(), "tenant_key_version": 2}
    assert got["signing_key_fingerprint"] == machine.fingerprint() and got["tenant_key_version"] == 2
    assert path.stat().st_mtime == 1_000_000


def test_a_newer_key_replaces_the_pin_and_reports_the_previous(brev, machine):
    machine.pin(version=1)
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), "--json", env=machine.env())
    assert r.code == 0, r
    assert json.loads(r.out)["previous"] == {"signing_key_fingerprint": machine.fingerprint(1),
                                             "tenant_key_version": 1}
    assert machine.read("signing-key").strip() == machine.pin_line(2).strip()


def test_an_older_key_or_another_key_for_the_version_is_refused(brev, machine):
    machine.pin(version=2)
    keys = machine.signing_keys(active=1)
    machine.serve_signing_keys(keys)
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(1), "--json", env=machine.env())
    assert r.code == 1, r
    assert error_json(r)["error"] == "signing_pin_refused"
    assert "a pin never moves back to an older key" in error_json(r)["message"]
    assert machine.read("signing-key").strip() == machine.pin_line(2).strip()

    other = Vault()
    keys = machine.signing_keys()
    keys[1]["signing_public_key"] = Machine(machine.dir.parent, machine.double, other).signing_keys()[0][
        "signing_public_key"]
    machine.serve_signing_keys(keys)
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env())
    assert r.code == 1, r
    assert "a version's vault key never changes; nothing was changed" in r.err
    assert machine.read("signing-key").strip() == machine.pin_line(2).strip()


@pytest.mark.parametrize("held,warning", [
    ("other-account", "warning: the vault fingerprint held here belongs to another Account (tnt_"),
    ("unreadable", "warning: the vault fingerprint this machine holds is unreadable: not a v1 vault fingerprint"),
])
def test_a_pin_of_another_account_or_unreadable_is_replaced(brev, machine, held, warning):
    if held == "other-account":
        machine.write("signing-key", machine.pin_line(2, tenant_id="tnt_" + "a" * 32))
    else:
        machine.write("signing-key", "garbage\n")
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), "--json", env=machine.env())
    assert r.code == 0, r
    assert warning in r.err
    assert json.loads(r.out)["previous"] is None
    assert machine.read("signing-key").strip() == machine.pin_line(2).strip()


@pytest.mark.parametrize("keys,code,error", [
    ([], 1, "signing_key_unpublished"),
    ("two-active", 1, "error"),
    ("version-0", 1, "error"),
])
def test_the_served_list_must_name_one_well_formed_active_key(brev, machine, keys, code, error):
    if keys == "two-active":
        keys = machine.signing_keys()
        keys[0]["active"] = True
    elif keys == "version-0":
        keys = machine.signing_keys()[1:]
        keys[0]["key_version"] = 0
    machine.serve_signing_keys(keys)
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), "--json", env=machine.env())
    assert r.code == code, r
    assert error_json(r)["error"] == error
    assert machine.read("signing-key") is None


def test_token_flag_and_override_are_refused(brev, machine):
    r = brev("pin-signing-key", "--token", "@x", env=machine.env())
    assert r.code == 2 and "flag provided but not defined: -token" in r.err, r
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env(BREVANE_TOKEN="t"))
    assert r.code == 2, r
    assert "pin-signing-key: BREVANE_TOKEN is set — this command pins for the stored enrollment, so unset it first" \
        in r.err
    assert machine.double.requests == []


# ---- The Agent client, through pin-signing-key.

def test_no_server_pin_with_BREVANE_SERVER_is_refused_before_any_request(brev, machine):
    (machine.dir / "server").unlink()
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env())
    assert r.code == 1, r
    origin = origin_of(machine.double.url)
    assert (f"error: refusing to send this machine's stored access token to {origin}: this connection predates the "
            "recorded server") in r.err
    assert f"hint: if this Agent really is connected to {origin}, run brev server set {machine.double.url} once" in r.err
    assert machine.double.requests == []
    assert machine.read("server") is None


def test_no_server_pin_without_BREVANE_SERVER_adopts_the_default_origin(brev, machine):
    (machine.dir / "server").unlink()
    env = machine.env()
    del env["BREVANE_SERVER"]
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), "--timeout", "1", env=env)
    assert r.code in (1, 3), r  # the built-in endpoint is not reachable from the tests
    assert machine.read("server").strip().startswith("https://")


def test_another_pinned_origin_is_refused_with_both_origins(brev, machine):
    machine.write("server", "https://vault.example.org\n")
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), "--json", env=machine.env())
    assert r.code == 1, r
    got = error_json(r)
    assert got["error"] == "server_mismatch" and got["reason"] == "integrity"
    assert got["server"] == origin_of(machine.double.url) and got["pinned_server"] == "https://vault.example.org"
    assert got["hint"] == ("set BREVANE_SERVER to this Agent's API URL on https://vault.example.org — or, if this "
                           "Agent has really moved, run brev server set <url> once")
    assert machine.double.requests == []


def test_pinned_origin_matches_in_any_case_and_with_a_path(brev, machine):
    machine.write("server", origin_of(machine.double.url).upper().replace("HTTP://", "http://") + "/some/path\n")
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env())
    assert r.code == 0, r


def test_requests_carry_the_stored_token(brev, machine):
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env())
    assert r.code == 0, r
    (req,) = machine.double.requests
    assert req.header("Authorization") == f"Bearer {machine.token}"
    assert req.header("Brevane-Rotation") is None


@pytest.mark.parametrize("stored_gen,successor_gen,stored", [
    (1, 3, True),     # newer generation
    (3, 3, False),    # not newer
    (5, 3, False),
    (0, None, True),  # no generation: stored while the stored token is the one presented
])
def test_successor_tokens_are_stored_by_their_generation(brev, machine, stored_gen, successor_gen, stored):
    machine.write("token", f"{machine.token}\n{stored_gen}\n")
    machine.double.script("GET", "/vault/signing-keys", with_successor(
        json_reply(200, {"signing_keys": machine.signing_keys()}), "tok_successor", successor_gen))
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env())
    assert r.code == 0, r
    token = machine.read("token").split("\n")[0]
    assert token == ("tok_successor" if stored else machine.token)
    if stored and successor_gen:
        assert machine.read("token").split("\n")[1] == str(successor_gen)


def test_a_successor_for_a_token_already_replaced_is_not_stored(brev, machine):
    machine.write("token", f"{machine.token}\n0\n")

    # Another run replaces the stored token while this one's request is on its way.
    def answer(rec):
        machine.write("token", "tok_other\n0\n")
        return with_successor(json_reply(200, {"signing_keys": machine.signing_keys()}), "tok_successor")

    machine.double.clear()
    machine.double.handle("GET", "/vault/signing-keys", lambda rec, params: answer(rec))
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env())
    assert r.code == 0, r
    assert machine.read("token").split("\n")[0] == "tok_other"


def test_pending_recovery_header_warns_once(brev, machine):
    machine.serve_signing_keys(headers=[("Brevane-Pending-Recovery", "2030-01-02T03:04:05Z")])
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env(TZ="UTC"))
    assert r.code == 0, r
    assert r.err.count("warning: a recovery of this Account was requested; it can complete from "
                       "2030-01-02T03:04:05Z.") == 1


def test_no_stored_token_means_not_connected(brev, machine):
    (machine.dir / "token").unlink()
    r = brev("pin-signing-key", "--fingerprint", machine.fingerprint(), env=machine.env())
    assert r.code == 4, r
    # The key stays on the file rung and the tests' keychain is out of reach: the split-login advice leads.
    assert ("error: not connected: no access token stored\nhint: if this machine was connected from a desktop "
            "login, run brev there once; it heals a split. Otherwise: brev connect\nreason: not_connected\n") in r.err
