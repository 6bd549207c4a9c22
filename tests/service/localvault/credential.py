"""A Credential looked up by name (GET /agent/credential) and the Always-ask mark of a Secret
(PATCH /secrets/{sec}). The lookup answers every login of the Credential with its fields and Secrets; the
mark is kept per Secret id and shows in later lookups.

    lv.credential.marked                              # secret ids marked Always ask, in order of marking
    lv.credential.ack = lambda secret_id, body: body  # alter an acknowledgement (None: a refusal of 500)
    lv.credential.target_wide.add("Deploy")           # the Agent's answer for it covers every login
"""

from __future__ import annotations

import datetime as _dt
from urllib.parse import parse_qs

from http_double.server import json_reply, problem


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z")


class CredentialArea:
    def __init__(self, lv):
        self.lv = lv
        self.marked: list[str] = []
        self.env_names: dict[str, str] = {}   # method id -> env base name
        self.ack = None
        self.target_wide: set = set()         # Credential names whose answer covers every login

    def _find(self, name: str):
        for cred in self.lv.asks.credentials.values():
            if cred.name.casefold() == name.casefold():
                return cred
        return None

    def _secret(self, secret_id: str):
        for cred in self.lv.asks.credentials.values():
            for ident in cred.target.identities.values():
                for method in ident.methods.values():
                    for secret in method.secrets.values():
                        if secret.id == secret_id:
                            return secret
        return None

    def record(self, cred) -> dict:
        logins = []
        for ident in cred.target.identities.values():
            methods = []
            for method in ident.methods.values():
                secrets = [{"id": s.id, "type": t, "version": self.lv.secretwrites.state(s)["version"],
                            "approval_required": s.id in self.marked} for t, s in method.secrets.items()]
                methods.append({"id": method.id, "type": method.method_type,
                                "env_name": self.env_names.get(method.id), "secrets": secrets})
            logins.append({"id": ident.id, "name": ident.name, "always_ask": False, "auth_methods": methods})
        return {"target": {"id": cred.target.id, "name": cred.name, "matchers": list(cred.addresses)},
                "target_wide": cred.name in self.target_wide, "identities": logins}

    def get_credential(self, rec, params, agent):
        q = parse_qs(rec.query)
        with self.lv.lock:
            cred = self._find(q.get("name", [""])[0])
            if cred is None:
                return problem(404, "not_found", "Not found", "no such Credential")
            return json_reply(200, self.record(cred))

    def patch_secret(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            secret = self._secret(params["sec"])
            if secret is None:
                return problem(404, "not_found", "Not found", "no such Secret")
            if body.get("approval_required") is True and secret.id not in self.marked:
                self.marked.append(secret.id)
            ack = {"id": secret.id, "type": secret.type, "version": self.lv.secretwrites.state(secret)["version"],
                   "approval_required": secret.id in self.marked, "created_at": _now()}
            if self.ack is not None:
                ack = self.ack(secret.id, ack)
                if ack is None:
                    return problem(500, "internal", "Internal error", "failed")
            return json_reply(200, ack)


def install(lv) -> None:
    lv.credential = CredentialArea(lv)
    c = lv.credential
    lv.double.handle("GET", "/agent/credential", lv.authed(c.get_credential))
    lv.double.handle("PATCH", "/secrets/{sec}", lv.authed(c.patch_secret))
