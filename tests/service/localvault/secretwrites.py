"""Writes of Secrets by id: a field's write coverage, new Secrets, the write context of a Secret, and its
rotation (stage, promote, discard); the Always-ask mark (PATCH /secrets/{sec}) is the credential area's. Every
sealed version is checked by the write verifier before it is stored; the test reads what was stored back
(plaintext, signer kind) from lv.secretwrites.

This area is the one home of a Secret's versions, for every write route and every read: a version a client
wrote is kept in the vault model (`secret.versions`, sealed as it came, or a one-time code's seed in lv.values)
by `keep`, and the rotation state names which version is current and which is the staged candidate. Reads
serve `current(secret)` and `candidate(secret)`; promote makes the candidate current, discard drops it.

    sw = lv.secretwrites
    sw.coverage_for(agent, method)          # the field's Coverage (writeverify): add writer credentials to it
    sw.state(secret)                        # the Secret's rotation state: version, next, staged, approval_required
    sw.current(secret), sw.candidate(secret)  # the sealed versions reads are served from (None: there is none)
    sw.alter = lambda route, record: ...    # make one acknowledgement deviate (route: "create", "stage",
                                            # "promote", "discard", "context", "coverage")
    sw.stored[secret_id]                    # [(version, Verified)] of every version a client wrote

State lives in lv.secretwrites; every change is made under lv.lock.
"""

from __future__ import annotations

import base64
import datetime as _dt
import urllib.parse

from http_double.server import Reply, json_reply, problem

from brevdouble.encoding import new_id
from brevdouble.vault import Secret, SecretVersion, Wrapped


MAX_VERSION = 2147483647


def now_text() -> str:
    return _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class SecretWrites:
    def __init__(self, lv):
        self.lv = lv
        self.states: dict[str, dict] = {}      # secret id -> rotation state
        self.coverages: dict[tuple, Coverage] = {}  # (agent id, method id) -> Coverage
        self.stored: dict[str, list] = {}       # secret id -> [(version, Verified)]
        self.alter = None

    # The vault graph, looked up by id.

    def locate_secret(self, secret_id: str):
        for target in self.lv.vault.targets.values():
            for ident in target.identities.values():
                for method in ident.methods.values():
                    for secret in method.secrets.values():
                        if secret.id == secret_id:
                            return target, ident, method, secret
        return None

    def locate_method(self, method_id: str):
        for target in self.lv.vault.targets.values():
            for ident in target.identities.values():
                if method_id in ident.methods:
                    return target, ident, ident.methods[method_id]
        return None

    # What the test sets up.

    def state(self, secret: Secret) -> dict:
        """The Secret's rotation state as the service keeps it (created on first use)."""
        if secret.id not in self.states:
            version = max((v.number for v in secret.versions), default=1)
            self.states[secret.id] = {"version": version, "next": version + 1, "staged": None,
                                      "approval_required": False}
        return self.states[secret.id]

    def current(self, secret: Secret) -> SecretVersion | None:
        """The sealed version reads are served: the one the rotation state names current."""
        return secret.version(self.state(secret)["version"]) if secret.versions else None

    def candidate(self, secret: Secret) -> SecretVersion | None:
        """The staged candidate's sealed version, or None (none staged, or staged without one to serve)."""
        staged = self.state(secret)["staged"] if secret.versions else None
        return secret.version(staged["version"]) if staged else None

    def keep(self, secret: Secret, version: int, body: dict, got) -> None:
        """Keeps a verified version of a write body in the model, where later reads find it: sealed as it came (a
        one-time code's seed goes to lv.values, which computes the codes)."""
        self.stored.setdefault(secret.id, []).append((version, got))
        if secret.type == "totp":
            self.lv.values.set_seed(secret, got.plaintext)
            return
        secret.versions = [v for v in secret.versions if v.number != version]
        secret.versions.append(_sealed(version, body, got.plaintext == b""))

    def set_current(self, secret: Secret, version: int):
        """A version the test wrote into the model is now the current one."""
        if secret.id in self.states:
            self.states[secret.id].update({"version": version, "next": version + 1})

    def coverage_for(self, agent, method, owner: bool = False) -> Coverage:
        key = (agent.id, method.id)
        if key not in self.coverages:
            target, ident, _ = self.locate_method(method.id)
            from .writeverify import Coverage
            cov = Coverage(self.lv.vault, agent, target, ident, method, owner=owner or self.lv.owner.is_owner(agent))
            if not cov.owner:
                cov.add_writer_key()
            self.coverages[key] = cov
        return self.coverages[key]

    def spend(self, agent, approval_id, acts):
        """The approved intent a write is made under, or the service's refusal; the Tenant's owner asks nobody."""
        if self.lv.owner.is_owner(agent):
            return {}
        return self.lv.writeapprovals.spend(agent, approval_id, acts=acts)

    # Records.

    def record(self, secret: Secret, route: str) -> dict:
        st = self.state(secret)
        out = {"id": secret.id, "type": secret.type, "version": st["version"],
               "approval_required": st["approval_required"], "created_at": "2026-01-01T00:00:00Z"}
        out["next_version"] = st["next"]  # null once the last version is used; always named
        if st["staged"] is not None:
            out.update({"staged_version": st["staged"]["version"], "staged_by": st["staged"]["by"],
                        "staged_at": st["staged"]["at"]})
        if self.alter is not None:
            out = self.alter(route, out)
        return out

    # Routes.

    def coverage(self, rec, params, agent):
        with self.lv.lock:
            found = self.locate_method(params["am"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Auth Method", resource="auth_method")
            cov = self.coverage_for(agent, found[2])
            doc = dict(cov.json())
            doc["secrets"] = [self.record(s, "coverage") for s in found[2].secrets.values()]
            return json_reply(200, doc)

    def write_context(self, rec, params, agent):
        with self.lv.lock:
            found = self.locate_secret(params["sec"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Secret", resource="secret")
            target, ident, method, secret = found
            parts = [self.record(s, "context") for s in method.secrets.values() if s.id != secret.id]
            return json_reply(200, {"secret": self.record(secret, "context"), "parts": parts,
                                    "auth_method_id": method.id, "target_id": target.id, "identity_id": ident.id})

    def _verify(self, agent, method, body, secret: Secret, version):
        """Keeps the version; raises the write verifier's WriteVerifyError for one that does not hold up."""
        cov = self.coverage_for(agent, method)
        got = cov.verify(body, secret.id, version, secret.type)
        self.keep(secret, version, body, got)
        return got

    def create(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            found = self.locate_method(params["am"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Auth Method", resource="auth_method")
            method = found[2]
            secret_type = body.get("type")
            if secret_type in method.secrets:
                return problem(409, "conflict", "Conflict", "the field already holds this type")
            spent = self.spend(agent, body.get("approval_id"), ("secret_set",))
            if isinstance(spent, Reply):
                return spent
            secret = Secret(body.get("secret_id") or new_id("sec"), secret_type)
            from .writeverify import WriteVerifyError
            try:
                self._verify(agent, method, body, secret, 1)
            except WriteVerifyError as e:
                return problem(400, "write_proof_invalid", "Write proof invalid", str(e))
            secret_id = secret.id
            method.secrets[secret_type] = secret
            self.states[secret_id] = {"version": 1, "next": 2, "staged": None,
                                      "approval_required": bool(body.get("approval_required"))}
            return json_reply(201, self.record(secret, "create"))

    def stage(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            found = self.locate_secret(params["sec"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Secret", resource="secret")
            _, _, method, secret = found
            st = self.state(secret)
            if st["staged"] is not None:
                s = st["staged"]
                return problem(409, "rotation_in_flight", "Rotation in flight", "a candidate is staged",
                               secret_id=secret.id, staged_version=s["version"], staged_by=s["by"],
                               staged_at=s["at"])
            spent = self.spend(agent, body.get("approval_id"), ("secret_stage",))
            if isinstance(spent, Reply):
                return spent
            version = body.get("version")
            if version != st["next"]:
                return problem(409, "conflict", "Conflict", "the version is not the next one")
            from .writeverify import WriteVerifyError
            try:
                self._verify(agent, method, body, secret, version)
            except WriteVerifyError as e:
                return problem(400, "write_proof_invalid", "Write proof invalid", str(e))
            st["staged"] = {"version": version, "by": agent.id, "at": now_text()}
            st["next"] = None if version >= MAX_VERSION else version + 1
            return json_reply(200, self.record(secret, "stage"))

    def resolve(self, rec, params, agent, promote: bool):
        with self.lv.lock:
            found = self.locate_secret(params["sec"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Secret", resource="secret")
            secret = found[3]
            st = self.state(secret)
            named = urllib.parse.parse_qs(rec.query).get("staged_version", [None])[0]
            if st["staged"] is None or named != str(st["staged"]["version"]):
                return problem(404, "not_found", "Not found", "no such candidate", resource="staged_version")
            if st["staged"]["by"] != agent.id:
                return problem(409, "conflict", "Conflict", "only the stager resolves this candidate")
            if promote:
                st["version"] = st["staged"]["version"]
            else:
                secret.versions = [v for v in secret.versions if v.number != st["staged"]["version"]]
            st["staged"] = None
            return json_reply(200, self.record(secret, "promote" if promote else "discard"))


def _sealed(version: int, body: dict, empty: bool) -> SecretVersion:
    """The model's form of a sealed version the write verifier accepted."""
    wraps = [Wrapped(w["recipient_kind"], w["recipient_key_id"], w["recipient_key_version"],
                     base64.b64decode(w["blob"])) for w in body["wraps"]]
    return SecretVersion(version, base64.b64decode(body["ciphertext"]), wraps, base64.b64decode(body["signature"]),
                         empty)


def install(lv) -> None:
    sw = SecretWrites(lv)
    lv.secretwrites = sw
    lv.double.handle("GET", "/auth-methods/{am}/coverage", lv.authed(sw.coverage))
    lv.double.handle("POST", "/auth-methods/{am}/secrets", lv.authed(sw.create))
    lv.double.handle("GET", "/secrets/{sec}/write-context", lv.authed(sw.write_context))
    lv.double.handle("POST", "/secrets/{sec}/staged-version", lv.authed(sw.stage))
    lv.double.handle("POST", "/secrets/{sec}/staged-version/promote",
                     lv.authed(lambda rec, params, agent: sw.resolve(rec, params, agent, True)))
    lv.double.handle("DELETE", "/secrets/{sec}/staged-version",
                     lv.authed(lambda rec, params, agent: sw.resolve(rec, params, agent, False)))
