"""Key pairs: an SSH or PGP key and its passphrase written together, as a new pair (POST
/auth-methods/{am}/key-pair) or as staged versions of an existing pair (POST
/auth-methods/{am}/key-pair/staged-version). A pair written before passphrases were kept has no passphrase
Secret: its stage carries an empty first passphrase version ("passphrase_base") under the staged one. Every
sealed part goes through the write verifier before anything is stored; the parts must be the ones the spent
Write Approval named.

    kp = lv.keypairs
    kp.written                     # [(route, approval id, body)] of every pair write the double accepted
    lv.secretwrites.stored[id]     # [(version, Verified)] of every part, as for other writes
    lv.secretwrites.state(secret)  # the rotation state of the key and passphrase Secrets
    lv.secretwrites.alter = lambda route, record: ...   # route "key-pair": make one answered part deviate

State lives in lv.keypairs and lv.secretwrites; every change is made under lv.lock.
"""

from __future__ import annotations

from http_double.server import Reply, json_reply, problem

from brevdouble.vault import Secret

from .secretwrites import MAX_VERSION, now_text
from .writeverify import WriteVerifyError

KEY_TYPES = ("ssh-key", "pgp-key")


def _refused(detail: str) -> Reply:
    return problem(409, "conflict", "Conflict", detail)


class KeyPairs:
    def __init__(self, lv):
        self.lv = lv
        self.written: list = []

    # What the request must be.

    @staticmethod
    def _parts(body: dict, legacy: bool) -> dict | Reply:
        parts = {"key": body.get("key"), "passphrase": body.get("passphrase")}
        if legacy:
            parts["passphrase_base"] = body.get("passphrase_base")
        elif "passphrase_base" in body:
            return problem(422, "validation", "Invalid key pair", "a passphrase base is only for a pair without one")
        for name, part in parts.items():
            if not isinstance(part, dict) or not isinstance(part.get("empty"), bool):
                return problem(422, "validation", "Invalid key pair", f"{name} is missing or has no empty flag")
        if parts["key"]["empty"]:
            return problem(422, "validation", "Invalid key pair", "a key is never empty")
        return parts

    @staticmethod
    def _as_approved(intent: dict, parts: dict) -> str | None:
        """Why the parts are not the ones the Write Approval named, or None (the owner's write has no intent)."""
        if not intent:
            return None
        for name, part in parts.items():
            planned = intent.get({"key": "secret"}.get(name, name)) or {}
            if (planned.get("secret_id"), planned.get("version"), planned.get("empty", False)) != \
                    (part.get("secret_id"), part.get("version"), part.get("empty")):
                return f"the {name} part is not the approved one"
        return None

    def _verify(self, agent, method, parts: dict, key_type: str) -> list | str:
        """Checks every sealed part: [(secret id, version, part, Verified)] of a pair whose every part holds up
        (for `_keep`), or the write verifier's complaint."""
        sw = self.lv.secretwrites
        cov = sw.coverage_for(agent, method)
        verified = []
        for name, part in parts.items():
            secret_type = key_type if name == "key" else "passphrase"
            try:
                got = cov.verify(part, part.get("secret_id"), part.get("version"), secret_type)
            except WriteVerifyError as e:
                return f"{name}: {e}"
            if part["empty"] != (got.plaintext == b""):
                return f"{name}: the empty flag does not match the sealed value"
            verified.append((part["secret_id"], part["version"], part, got))
        return verified

    def _keep(self, verified: list, *secrets: Secret):
        """Keeps every verified part in the model, with the Secret it belongs to."""
        by_id = {s.id: s for s in secrets}
        for secret_id, version, part, got in sorted(verified, key=lambda v: v[1]):
            self.lv.secretwrites.keep(by_id[secret_id], version, part, got)

    def _checked(self, rec, params, legacy_of) -> tuple | Reply:
        """(method, key type, parts, spent intent) of a pair write that holds up, or the service's refusal."""
        body = rec.json()
        found = self.lv.secretwrites.locate_method(params["am"])
        if found is None:
            return problem(404, "not_found", "Not found", "no such Auth Method", resource="auth_method")
        method = found[2]
        if method.method_type not in KEY_TYPES:
            return problem(422, "validation", "Invalid key pair", "the field holds no key pair")
        key_type = method.method_type
        parts = self._parts(body, legacy_of(method))
        if isinstance(parts, Reply):
            return parts
        if key_type == "pgp-key" and "expires_at" not in body:
            return problem(422, "validation", "Invalid key pair", "a PGP key names its expiry, null for none")
        return method, key_type, parts, body

    def _spent(self, agent, body, parts, acts) -> dict | Reply:
        intent = self.lv.secretwrites.spend(agent, body.get("approval_id"), acts)
        if isinstance(intent, Reply):
            return intent
        why = self._as_approved(intent, parts)
        return _refused(why) if why else intent

    def _answer(self, route: str, approval_id, body, key: Secret, phrase: Secret) -> Reply:
        sw = self.lv.secretwrites
        self.written.append((route, approval_id, body))
        return json_reply(200 if route == "stage" else 201,
                          {"key": sw.record(key, "key-pair"), "passphrase": sw.record(phrase, "key-pair")})

    # Routes.

    def create(self, rec, params, agent):
        with self.lv.lock:
            checked = self._checked(rec, params, lambda m: False)
            if isinstance(checked, Reply):
                return checked
            method, key_type, parts, body = checked
            if method.secrets:
                return _refused("the field already holds a key pair")
            if any(p["version"] != 1 for p in parts.values()):
                return _refused("a new pair starts at version 1")
            spent = self._spent(agent, body, parts, ("secret_set",))
            if isinstance(spent, Reply):
                return spent
            verified = self._verify(agent, method, parts, key_type)
            if isinstance(verified, str):
                return problem(400, "write_proof_invalid", "Write proof invalid", verified)
            sw = self.lv.secretwrites
            key = Secret(parts["key"]["secret_id"], key_type)
            phrase = Secret(parts["passphrase"]["secret_id"], "passphrase")
            self._keep(verified, key, phrase)
            for s in (key, phrase):
                method.secrets[s.type] = s
                sw.states[s.id] = {"version": 1, "next": 2, "staged": None, "approval_required": False}
            sw.states[key.id]["approval_required"] = bool(body.get("approval_required"))
            return self._answer("create", body.get("approval_id"), body, key, phrase)

    def stage(self, rec, params, agent):
        with self.lv.lock:
            checked = self._checked(rec, params, lambda m: "passphrase" not in m.secrets)
            if isinstance(checked, Reply):
                return checked
            method, key_type, parts, body = checked
            sw = self.lv.secretwrites
            key = method.secrets.get(key_type)
            if key is None:
                return problem(404, "not_found", "Not found", "the field holds no key", resource="secret")
            phrase = method.secrets.get("passphrase")
            for s in (key, phrase):
                staged = sw.state(s)["staged"] if s is not None else None
                if staged is not None:
                    return problem(409, "rotation_in_flight", "Rotation in flight", "a candidate is staged",
                                   secret_id=s.id, staged_version=staged["version"], staged_by=staged["by"],
                                   staged_at=staged["at"])
            why = self._stage_versions(key, phrase, parts)
            if why:
                return _refused(why)
            spent = self._spent(agent, body, parts, ("secret_stage",))
            if isinstance(spent, Reply):
                return spent
            verified = self._verify(agent, method, parts, key_type)
            if isinstance(verified, str):
                return problem(400, "write_proof_invalid", "Write proof invalid", verified)
            if phrase is None:
                phrase = Secret(parts["passphrase"]["secret_id"], "passphrase")
                method.secrets["passphrase"] = phrase
                sw.states[phrase.id] = {"version": 1, "next": 2, "staged": None, "approval_required": False}
            self._keep(verified, key, phrase)
            at = now_text()
            for s, part in ((key, parts["key"]), (phrase, parts["passphrase"])):
                st = sw.state(s)
                st["staged"] = {"version": part["version"], "by": agent.id, "at": at}
                st["next"] = None if part["version"] >= MAX_VERSION else part["version"] + 1
            return self._answer("stage", body.get("approval_id"), body, key, phrase)

    def _stage_versions(self, key: Secret, phrase: Secret | None, parts: dict) -> str | None:
        """Why the parts do not stage the pair's next versions, or None."""
        sw = self.lv.secretwrites
        if parts["key"]["secret_id"] != key.id or parts["key"]["version"] != sw.state(key)["next"]:
            return "the key part is not the key's next version"
        if phrase is not None:
            if parts["passphrase"]["secret_id"] != phrase.id or parts["passphrase"]["version"] != sw.state(phrase)["next"]:
                return "the passphrase part is not the passphrase's next version"
            return None
        base = parts["passphrase_base"]
        if (base["version"], base["empty"], parts["passphrase"]["version"]) != (1, True, 2) or \
                base["secret_id"] != parts["passphrase"]["secret_id"]:
            return "a pair without a passphrase stages an empty version 1 and version 2 of one new Secret"
        return None


def install(lv) -> None:
    kp = KeyPairs(lv)
    lv.keypairs = kp
    lv.double.handle("POST", "/auth-methods/{am}/key-pair", lv.authed(kp.create))
    lv.double.handle("POST", "/auth-methods/{am}/key-pair/staged-version", lv.authed(kp.stage))
