"""The repeat guard under load, end to end against the local vault: hand-overs of many commands at once each
leave their entry in repeat-guard.json, since every save re-reads and writes the file under the guard's lock."""
import json
import subprocess

from agentmachine import Machine
from conftest import BREV_BIN


def test_parallel_gets_leave_every_entry(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.pinned(tmp_path, lv)
    agent = lv.tokens[m.token]
    lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
    lv.values.set("Stripe", "ops", "api-key", b"sk_live_abc", readers=[agent])
    lv.asks.allow(agent, "Stripe")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(brev.home), "BREVANE_NO_AUTO_UPDATE": "1",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/brev-test-bus", **m.env()}
    procs = [subprocess.Popen([BREV_BIN, "get", "Stripe", "--again"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for _ in range(30)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0 and out == b"sk_live_abc\n" and b"warning" not in err, (p.returncode, out, err)
    entries = json.loads((m.dir / "repeat-guard.json").read_text())
    assert len(entries) == 30
    assert {(e["agent"], e["verb"]) for e in entries} == {(m.agent_id, "get")}
