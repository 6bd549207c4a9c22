"""Sealed values of the vault graph as retrievals hand them over: the test writes a plaintext into a field of a
login (sealed for the Tenant key and the reading Agents, signed by the owner side under the active Tenant key
version unless another signer is given), and a retrieval of that login carries, per field type, its
secret_meta entry and a wire entry {ciphertext, dek_wrap, signature} whose wrap is the reading Agent's own.

    lv.values.set("GitHub", "me", "password", b"hunter2", readers=[agent])
    lv.values.set("GitHub", "me", "totp", code="123456", expires_in=20)   # a computed one-time code
    lv.values.set("GitHub", "me", "password", b"x", readers=[agent], env_name="GH_PASSWORD")  # for brev run
    lv.values.alter = lambda field_type, entry: ...                        # tamper with what is served
    lv.values.served_types = {"api-key": "api-key\x1b[2J"}               # a field served under another type
    lv.values.stage("GitHub", "me", "password", b"hunter3", readers=[agent])  # a candidate beside it
    lv.values.share("GitHub", agent)       # the person's device wraps every value of the Credential for agent

The versions themselves are those of the write area (lv.secretwrites): a value the test sets becomes the Secret's
current version there, a candidate its staged one, exactly as brev's own writes do, so reads serve whatever was
written last by either. A candidate is served only to a retrieval asked with "staged", under "staged" and
"staged_meta" (as staged by the reading Agent unless staged_by names another).
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import struct
import time
import urllib.parse

from http_double.server import json_reply, problem

from brevdouble.keywrap import dek_wrap_binding, unwrap, wrap
from brevdouble.vault import OwnerSigner, Wrapped, context_of


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def seed_of(text: bytes) -> bytes:
    """The key of a one-time code from the text a person saves: base32 (spaces and case ignored), or an
    otpauth:// URI whose secret is."""
    words = text.decode("utf-8", "replace").strip()
    if words.startswith("otpauth://"):
        words = urllib.parse.parse_qs(urllib.parse.urlsplit(words).query).get("secret", [""])[0]
    words = words.replace(" ", "").upper()
    try:
        return base64.b32decode(words + "=" * (-len(words) % 8))
    except ValueError:
        return text


class CodeOf:
    """The one-time code of a seed at the time of the read."""

    def __init__(self, seed: bytes):
        self.seed = seed

    def __call__(self) -> tuple[str, int]:
        now = time.time()
        return totp(self.seed, now), 30 - int(now) % 30


class Values:
    def __init__(self, lv):
        self.lv = lv
        self.codes = {}        # secret id -> (code, expires_in)
        self.alter = None      # optional fn(field_type, entry dict) -> entry dict, applied to what is served
        self.env_names = {}    # secret id -> the environment name its field goes in under brev run
        self.served_types = {}  # field type -> the type a retrieval names it by (a renamed type)

    def _locate(self, name: str, login: str, field_type: str, method_type: str | None = None):
        cred = self.lv.asks.credentials[name]
        target = cred.target
        for ident in target.identities.values():
            if ident.name != login:
                continue
            for method in ident.methods.values():
                if field_type in method.secrets and method_type in (None, method.method_type):
                    return target, ident, method, method.secrets[field_type]
        raise KeyError(f"{name}/{login} has no {field_type} field")

    def _write(self, name, login, field_type, plaintext, readers, signer, method_type):
        """Seals the field's next version (the next one the rotation state has room for)."""
        target, ident, method, secret = self._locate(name, login, field_type, method_type)
        vault, sw = self.lv.vault, self.lv.secretwrites
        signer = signer or OwnerSigner(vault.tenant, max(vault.tenant.versions))
        number = sw.state(secret)["next"] if secret.id in sw.states else secret.next_version()
        version = vault.write(context_of(target, ident, method), secret, plaintext, signer,
                              principals=list(readers), number=number)
        return secret, version

    def set(self, name: str, login: str, field_type: str, plaintext: bytes = b"", readers=(), signer=None,
            code: str | None = None, expires_in: int = 30, method_type: str | None = None,
            env_name: str | None = None):
        with self.lv.lock:
            if code is not None or env_name is not None:
                secret = self._locate(name, login, field_type, method_type)[3]
                if env_name is not None:
                    self.env_names[secret.id] = env_name
                if code is not None:
                    self.codes[secret.id] = (code, expires_in)
                    return secret
            secret, version = self._write(name, login, field_type, plaintext, readers, signer, method_type)
            self.lv.secretwrites.set_current(secret, version.number)
            return secret

    def stage(self, name: str, login: str, field_type: str, plaintext: bytes, readers=(), signer=None,
              staged_by: str | None = None, method_type: str | None = None):
        with self.lv.lock:
            secret = self._locate(name, login, field_type, method_type)[3]
            st = self.lv.secretwrites.state(secret)
            secret, version = self._write(name, login, field_type, plaintext, readers, signer, method_type)
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            st.update({"staged": {"version": version.number, "by": staged_by, "at": stamp},
                       "next": version.number + 1})
            return secret

    def set_seed(self, secret, seed_text: bytes):
        """A one-time code field now holds this seed: reads compute its codes (the retrieval's, and POST
        /totp-codes for its Credential)."""
        self.codes[secret.id] = (CodeOf(seed_of(seed_text)), 30)

    def seed_in(self, target) -> bytes | None:
        """The seed of the one-time code field a Credential holds, when one was saved or set from a seed."""
        for ident in target.identities.values():
            for method in ident.methods.values():
                secret = method.secrets.get("totp")
                code = self.codes.get(secret.id, (None,))[0] if secret is not None else None
                if isinstance(code, CodeOf):
                    return code.seed
        return None

    def share(self, name: str, agent):
        """The person's device shares every value of the Credential with the Agent: each sealed version without
        a wrap for it gets one, made from the Tenant key's wrap."""
        with self.lv.lock:
            cred = self.lv.asks.credentials.get(name)
            if cred is None or not agent.public_key:
                return
            for ident in cred.target.identities.values():
                for method in ident.methods.values():
                    for secret in method.secrets.values():
                        for version in secret.versions:
                            self._wrap_for(agent, secret, version)

    def _wrap_for(self, agent, secret, version):
        if any(w.recipient_kind == "principal" and w.recipient_key_id == agent.id for w in version.wraps):
            return
        tenant = self.lv.vault.tenant
        held = next((w for w in version.wraps if w.recipient_kind == "tenant_key"), None)
        if held is None or held.recipient_key_version not in tenant.versions:
            return
        data_key = unwrap(tenant.versions[held.recipient_key_version].private_key,
                          dek_wrap_binding(tenant.id, secret.id, version.number, "tenant_key", tenant.id,
                                           held.recipient_key_version), held.blob)
        info = dek_wrap_binding(tenant.id, secret.id, version.number, "principal", agent.id, 1)
        version.wraps.append(Wrapped("principal", agent.id, 1, wrap(agent.public_key, info, data_key)))

    @staticmethod
    def _sealed(agent, version) -> dict:
        wrap = next((w.blob for w in version.wraps
                     if w.recipient_kind == "principal" and w.recipient_key_id == agent.id), b"")
        return {"ciphertext": _b64(version.ciphertext), "dek_wrap": _b64(wrap), "signature": _b64(version.signature)}

    def _entry(self, agent, field_type, secret, staged: bool) -> tuple[dict, dict] | None:
        """(meta, wire entry) of one field for the reading Agent, or None when it has nothing to serve."""
        sw = self.lv.secretwrites
        if staged:
            version = sw.candidate(secret)
            if version is None:
                return None
            by, at = sw.state(secret)["staged"]["by"], sw.state(secret)["staged"]["at"]
            meta = {"secret_id": secret.id, "version": version.number, "staged_version": version.number,
                    "staged_by": by or agent.id, "staged_at": at}
        elif secret.id in self.codes:
            code, expires_in = self.codes[secret.id]
            if callable(code):   # computed at the read, e.g. from a seed
                code, expires_in = code()
            return {"secret_id": secret.id, "version": 1}, {"code": code, "expires_in": expires_in}
        else:
            version = sw.current(secret)
            if version is None:
                return None
            meta = {"secret_id": secret.id, "version": version.number}
        if field_type == "passphrase":
            meta["empty"] = version.empty
        return meta, self._sealed(agent, version)

    def has_staged(self, method, field_type: str | None = None) -> bool:
        """Whether the Method holds a candidate: for the field, or for any of its fields."""
        sw = self.lv.secretwrites
        return any(sw.candidate(secret) is not None for t, secret in method.secrets.items()
                   if field_type in (None, "", t))

    def entries(self, agent, method, staged: bool = False) -> tuple[dict, dict]:
        """(secret_meta, secrets) of a Method for the reading Agent: the current version of each field, or with
        staged its candidates (for "staged_meta" and "staged")."""
        meta, secrets = {}, {}
        for field_type, secret in method.secrets.items():
            got = self._entry(agent, field_type, secret, staged)
            if got is None:
                continue
            meta[field_type], entry = got
            if secret.id in self.env_names:
                meta[field_type]["env_name"] = self.env_names[secret.id]
            if self.alter is not None:
                entry = self.alter(field_type, entry)
            if entry is not None:
                secrets[field_type] = entry
        renamed = self.served_types.get
        return {renamed(t, t): v for t, v in meta.items()}, {renamed(t, t): v for t, v in secrets.items()}


def totp(seed: bytes, at: float, digits: int = 6, period: int = 30, digest=hashlib.sha1) -> str:
    """The one-time code of a seed at a time (RFC 6238 over HOTP, RFC 4226)."""
    counter = int(at // period)
    mac = hmac.new(seed, struct.pack(">Q", counter), digest).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


class TotpCodes:
    """POST /totp-codes: the current code of the login's totp field, from a seed the test gives (a fixed
    default otherwise), for an Agent that holds an answer for the Credential."""

    def __init__(self, lv):
        self.lv = lv
        self.seeds = {}  # Credential name -> seed bytes
        self.period = 30
        self.clock = time.time  # a test may pin the time the codes are computed at

    def post(self, rec, params, agent):
        body = rec.json()
        name = body.get("target", "")
        with self.lv.lock:
            if name not in self.lv.asks.credentials:
                return problem(404, "not_found", "Not found", f"no Credential is named {name}", resource="target")
            if self.lv.asks.answer_of(agent.id, name) is None:
                return problem(403, "no_grant", "No Grant", "this Agent has no Grant for the Credential")
            identity = body.get("identity")
            if identity and all(i.name != identity for i in self.lv.asks.credentials[name].target.identities.values()):
                return problem(404, "not_found", "Not found", f"{name} has no login named {identity}",
                               resource="identity")
            seed = (self.seeds.get(name) or self.lv.values.seed_in(self.lv.asks.credentials[name].target)
                    or b"12345678901234567890")
        now = self.clock()
        left = self.period - int(now) % self.period
        # A code with less validity left than asked for is not handed out: the next one is (the service
        # would hold its answer until it begins).
        if left < int(body.get("min_validity") or 0):
            now += left
            left += self.period
        return json_reply(200, {"code": totp(seed, now), "expires_in": left})


def install(lv) -> None:
    lv.values = Values(lv)
    lv.totp = TotpCodes(lv)
    lv.double.handle("POST", "/totp-codes", lv.authed(lv.totp.post))
