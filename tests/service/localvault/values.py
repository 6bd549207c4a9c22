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

A candidate is sealed as the field's next version but kept apart: only a retrieval asked with "staged" gets
it, under "staged" and "staged_meta" (as staged by the reading Agent unless staged_by names another).
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import struct
import time

from http_double.server import json_reply, problem

from brevdouble.vault import OwnerSigner, Recipient, context_of


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Values:
    def __init__(self, lv):
        self.lv = lv
        self.codes = {}        # secret id -> (code, expires_in)
        self.alter = None      # optional fn(field_type, entry dict) -> entry dict, applied to what is served
        self.readers = {}      # secret id -> [Principal] the latest version is sealed for
        self.staged = {}       # secret id -> (SecretVersion, staged_by Agent id or None, staged_at text)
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

    def set(self, name: str, login: str, field_type: str, plaintext: bytes = b"", readers=(), signer=None,
            code: str | None = None, expires_in: int = 30, method_type: str | None = None,
            env_name: str | None = None):
        with self.lv.lock:
            target, ident, method, secret = self._locate(name, login, field_type, method_type)
            if env_name is not None:
                self.env_names[secret.id] = env_name
            if code is not None:
                self.codes[secret.id] = (code, expires_in)
                return secret
            vault = self.lv.vault
            signer = signer or OwnerSigner(vault.tenant, max(vault.tenant.versions))
            vault.write(context_of(target, ident, method), secret, plaintext, signer, principals=list(readers))
            self.readers[secret.id] = list(readers)
            return secret

    def stage(self, name: str, login: str, field_type: str, plaintext: bytes, readers=(), signer=None,
              staged_by: str | None = None, method_type: str | None = None):
        with self.lv.lock:
            target, ident, method, secret = self._locate(name, login, field_type, method_type)
            vault = self.lv.vault
            signer = signer or OwnerSigner(vault.tenant, max(vault.tenant.versions))
            version = vault.write(context_of(target, ident, method), secret, plaintext, signer,
                                  principals=list(readers))
            secret.versions.pop()   # not current until promoted
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            self.staged[secret.id] = (version, staged_by, stamp)
            return secret

    @staticmethod
    def _sealed(agent, version) -> dict:
        wrap = next((w.blob for w in version.wraps
                     if w.recipient_kind == "principal" and w.recipient_key_id == agent.id), b"")
        return {"ciphertext": _b64(version.ciphertext), "dek_wrap": _b64(wrap), "signature": _b64(version.signature)}

    def entries(self, agent, method, staged: bool = False) -> tuple[dict, dict]:
        """(secret_meta, secrets) of a Method for the reading Agent: the latest version of each field, or with
        staged its candidates (for "staged_meta" and "staged")."""
        meta, secrets = {}, {}
        for field_type, secret in method.secrets.items():
            if staged:
                if secret.id not in self.staged:
                    continue
                version, staged_by, staged_at = self.staged[secret.id]
                meta[field_type] = {"secret_id": secret.id, "version": version.number,
                                    "staged_version": version.number, "staged_by": staged_by or agent.id,
                                    "staged_at": staged_at}
                entry = self._sealed(agent, version)
            elif secret.id in self.codes:
                code, expires_in = self.codes[secret.id]
                if callable(code):   # computed at the read, e.g. from a seed
                    code, expires_in = code()
                meta[field_type] = {"secret_id": secret.id, "version": 1}
                entry = {"code": code, "expires_in": expires_in}
            elif secret.versions:
                meta[field_type] = {"secret_id": secret.id, "version": len(secret.versions)}
                if field_type == "passphrase":
                    meta[field_type]["empty"] = False
                entry = self._sealed(agent, secret.versions[-1])
            else:
                continue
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
            seed = self.seeds.get(name, b"12345678901234567890")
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
