"""A machine connected as an Agent, for the end-to-end tests of the commands that act as one: its config dir
(token, Agent key, pins) and the vault signing keys the service serves, built from the vault model of the
service double so that every link is real."""
import base64
import os
import pty
import select
import subprocess
import urllib.parse

from brevdouble.encoding import fingerprint, new_id
from conftest import base_env
from brevdouble.keywrap import generate_key_pair
from brevdouble.vault import Vault
from http_double.server import json_reply


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def origin_of(url: str) -> str:
    u = urllib.parse.urlsplit(url)
    return f"{u.scheme}://{u.netloc}"


class Machine:
    """A config dir under tmp_path and the environment that points brev at it and at the double."""

    def __init__(self, tmp_path, double, vault: Vault = None):
        self.dir = tmp_path / "conf"
        self.double = double
        self.vault = vault or Vault()
        self.agent_sk, self.agent_pk = generate_key_pair()
        self.agent_id = new_id("agt")
        self.token = "tok_" + os.urandom(12).hex()

    @classmethod
    def on(cls, tmp_path, lv) -> "Machine":
        """A machine whose Agent and token the local vault knows."""
        m = cls(tmp_path, lv.double, lv.vault)
        agent, m.token = lv.new_agent()
        m.agent_id, m.agent_sk, m.agent_pk = agent.id, agent.private_key, agent.public_key
        return m

    @classmethod
    def pinned(cls, tmp_path, lv) -> "Machine":
        """A connected machine of a new Agent the local vault knows, with the vault signing key pinned."""
        m = cls.on(tmp_path, lv).connect()
        m.pin()
        return m

    @classmethod
    def owner_marked(cls, tmp_path, lv) -> "Machine":
        """A pinned machine whose owner mark names its own Agent: the dispatcher offers the owner commands,
        while the service still treats the Agent as an ordinary one."""
        m = cls.pinned(tmp_path, lv)
        m.write("owner", m.agent_id + "\n")
        return m

    @classmethod
    def tenant_owner(cls, tmp_path, lv) -> "Machine":
        """A connected, pinned and owner-marked machine of the Agent that owns the local vault's Tenant."""
        owner = lv.vault.tenant.owner
        m = cls(tmp_path, lv.double, lv.vault)
        m.agent_id, m.agent_sk, m.agent_pk = owner.id, owner.private_key, owner.public_key
        m.token = lv.new_token(owner)
        m.connect()
        m.pin()
        m.write("owner", owner.id + "\n")
        return m

    @property
    def tenant_id(self) -> str:
        return self.vault.tenant.id

    def connect(self, generation: int = 1, server: bool = True, pins: bool = True):
        """Writes what a finished connection leaves: token and key on the file rung, the pins."""
        self.dir.mkdir(mode=0o700, exist_ok=True)
        self.write("token", f"{self.token}\n{generation}\n")
        self.write("agent-key", b64(self.agent_sk) + "\n")
        if pins:
            self.write("tenant", self.tenant_id + "\n")
            self.write("agent", self.agent_id + "\n")
        if server:
            self.write("server", origin_of(self.double.url) + "\n")
        return self

    def write(self, name: str, content: str):
        path = self.dir / name
        path.write_text(content)
        path.chmod(0o600)

    def read(self, name: str):
        path = self.dir / name
        return path.read_text() if path.exists() else None

    def pin_line(self, version: int = None, tenant_id: str = None) -> str:
        v = self.vault.tenant.versions[version or max(self.vault.tenant.versions)]
        return f"v1 {tenant_id or self.tenant_id} {v.version} {b64(v.signing_public_key)}\n"

    def pin(self, version: int = None, tenant_id: str = None):
        self.write("signing-key", self.pin_line(version, tenant_id))

    def fingerprint(self, version: int = None) -> str:
        v = self.vault.tenant.versions[version or max(self.vault.tenant.versions)]
        return fingerprint(v.signing_public_key)

    def key_fingerprint(self) -> str:
        """The fingerprint status shows for this machine's Agent key."""
        return fingerprint(self.agent_pk)

    def signing_keys(self, active: int = None) -> list:
        """The list GET /vault/signing-keys answers: every key version with its link."""
        top = active or max(self.vault.tenant.versions)
        out = []
        for n, v in sorted(self.vault.tenant.versions.items()):
            entry = {"active": n == top, "key_version": n, "signing_public_key": b64(v.signing_public_key),
                     "tenant_public_key": b64(v.public_key)}
            if v.link:
                entry["signing_link"] = b64(v.link)
            out.append(entry)
        return out

    def serve_signing_keys(self, keys=None, headers=()):
        self.double.script("GET", "/vault/signing-keys",
                           json_reply(200, {"signing_keys": self.signing_keys() if keys is None else keys},
                                      headers))

    def env(self, **extra) -> dict:
        e = {"BREVANE_CONFIG_DIR": str(self.dir), "BREVANE_SERVER": self.double.url}
        e.update(extra)
        return e


class PtyResult:
    def __init__(self, code, out, err, prompt):
        self.code, self.out, self.err, self.prompt = code, out, err, prompt

    def __repr__(self):
        return f"PtyResult(code={self.code}, out={self.out!r}, err={self.err!r}, prompt={self.prompt!r})"


def run_on_terminal(brev_bin: str, args, env: dict, home, answer: bytes, timeout: float = 30,
                    before_answer=None) -> PtyResult:
    """Runs brev with a pseudo-terminal as stdin and types the answer; stdout and stderr are pipes. With
    before_answer, the answer waits until stderr shows the question, and before_answer() runs first."""
    full = base_env(home)
    full.update(env)
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([brev_bin, *args], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=full)
        os.close(slave)
        slave = -1
        err_head = b""
        if before_answer is not None:
            while not err_head.endswith(b"[y/N] "):
                chunk = os.read(proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                err_head += chunk
            before_answer()
        os.write(master, answer)
        out, err = proc.communicate(timeout=timeout)
        err = err_head + err
        echoed = b""
        while select.select([master], [], [], 0)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            echoed += chunk
        return PtyResult(proc.returncode, out.decode(), err.decode(), echoed.decode(errors="replace"))
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
