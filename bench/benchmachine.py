"""The machine the benchmarks run the shipped brev on, set up as the end-to-end tests do it: the local vault on
loopback, a config dir with the token and Agent key on the file rung, the vault signing key pinned, no session
bus, and one Credential (Stripe, login ops, an api-key field) that the Agent may read without asking."""
import contextlib
import os
import sys
import tempfile
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests" / "service"))
sys.path.insert(0, str(root / "tests" / "e2e"))

from agentmachine import Machine  # noqa: E402
from localvault import LocalVault  # noqa: E402

# The Credential's value, as get prints it.
VALUE = b"sk_live_abc\n"


@contextlib.contextmanager
def agent_machine(prefix: str):
    """Yields the local vault, the environment brev runs in and a scratch directory; all go at the end."""
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp, LocalVault() as lv:
        tmp = Path(tmp)
        m = Machine.pinned(tmp, lv)
        agent = lv.tokens[m.token]
        lv.asks.add_credential("Stripe", logins={"ops": ["api-key"]})
        lv.values.set("Stripe", "ops", "api-key", VALUE.rstrip(b"\n"), readers=[agent])
        lv.asks.allow(agent, "Stripe")
        (tmp / "home").mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp / "home"),
               "BREVANE_NO_AUTO_UPDATE": "1", "DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp}/no-session-bus",
               **m.env()}
        yield lv, env, tmp
