"""Owner mode: the key plane (GET /vault/keys), the vault graph by name (GET /targets?name=), reveals of sealed
values wrapped for the Tenant key, and the owner's one-time codes (POST /secrets/{id}/totp-code).

Only the Tenant's owner (the vault model's `tenant.owner`) is served; any other Agent gets the service's
"wrong_principal_kind" refusal, as an Agent whose Tenant a human claimed would. Values are put in with
`lv.values.set` (sealed for the Tenant key, signed by the owner side); what the graph shows beyond the model
is kept here, per node id, and tests make the service deviate through the hooks:

    lv.owner.node[secret_id] = {"expires_at": ..., "staged_version": 2, "deleted_at": ...}   # extra members
    lv.owner.plane = lambda plane: plane                  # edit the served key plane (a dict)
    lv.owner.reveal = lambda secret, version, answer: answer   # edit a reveal answer (a dict)
    lv.owner.code = lambda secret, answer: answer         # edit a one-time code answer (a dict)
    lv.owner.target = lambda answer: answer               # edit the answer of an owner's POST /targets
    lv.owner.refuse_plane = "wrong_principal_kind"        # refuse GET /vault/keys with this code

Every reveal is served with the wrap of the Tenant key version it was sealed for, so the client must open it
with the Tenant key; the double checks nothing the client sends here (reads send no key material).
"""

from __future__ import annotations

import base64
import time
import urllib.parse

from http_double.server import json_reply, problem

CREATED = "2026-01-01T00:00:00Z"


def _b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


class Owner:
    def __init__(self, lv):
        self.lv = lv
        self.node: dict[str, dict] = {}   # node id -> extra members of its graph record
        self.plane = None
        self.reveal = None
        self.code = None
        self.refuse_plane: str | None = None
        self.target = None
        self.created: list = []            # the bodies of the owner's POST /targets
        self.seeds: dict[str, bytes] = {}  # totp Secret id -> seed (a fixed default otherwise)
        self.period = 30
        self.clock = time.time  # a test may pin the time the codes are computed at

    def is_owner(self, agent) -> bool:
        return agent.id == self.lv.vault.tenant.owner.id

    # The key plane.

    def key_plane(self) -> dict:
        tenant = self.lv.vault.tenant
        keys = []
        for n, v in sorted(tenant.versions.items()):
            record = v.key_set.to_json()
            record.update({"active": n == max(tenant.versions), "created_at": CREATED})
            keys.append(record)
        plane = {"tenant_id": tenant.id, "principal_keys": [], "tenant_keys": keys}
        return self.plane(plane) if self.plane else plane

    # The vault graph as the owner sees it.

    def _extra(self, node_id: str, record: dict) -> dict:
        record.update(self.node.get(node_id, {}))
        return record

    def secret_record(self, secret) -> dict:
        record = {"id": secret.id, "type": secret.type, "version": self.lv.secretwrites.state(secret)["version"],
                  "approval_required": False, "created_at": CREATED}
        return self._extra(secret.id, record)

    def method_record(self, method) -> dict:
        record = {"id": method.id, "type": method.method_type,
                  "secrets": [self.secret_record(s) for s in method.secrets.values()]}
        return self._extra(method.id, record)

    def target_record(self, target) -> dict:
        identities = [self._extra(i.id, {"id": i.id, "name": i.name,
                                         "auth_methods": [self.method_record(m) for m in i.methods.values()]})
                      for i in target.identities.values()]
        return self._extra(target.id, {"id": target.id, "name": target.name, "created_at": CREATED,
                                       "identities": identities, "matchers": []})

    def post_target(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            if not self.is_owner(agent):
                return problem(403, "wrong_principal_kind", "Forbidden", "only the Tenant's owner creates here")
            self.created.append(body)
            target = self.lv.vault.add_target(body.get("name", ""))
            matchers = [{"id": f"mat_{n}", "pattern": m.get("pattern", "")}
                        for n, m in enumerate(body.get("matchers") or [])]
            self.node[target.id] = {"matchers": matchers}
            answer = self.target_record(target)
        if self.target:
            answer = self.target(answer)
        return json_reply(201, answer)

    def locate(self, secret_id: str):
        for target in self.lv.vault.targets.values():
            for ident in target.identities.values():
                for method in ident.methods.values():
                    for secret in method.secrets.values():
                        if secret.id == secret_id:
                            return target, ident, method, secret
        return None

    # Routes.

    def get_keys(self, rec, params, agent):
        with self.lv.lock:
            if self.refuse_plane:
                return problem(403, self.refuse_plane, "Forbidden", "this principal cannot read the key plane")
            if not self.is_owner(agent):
                return problem(403, "wrong_principal_kind", "Forbidden", "only the Tenant's owner reads the key plane")
            return json_reply(200, self.key_plane())

    def get_targets(self, rec, params, agent):
        name = urllib.parse.parse_qs(rec.query).get("name", [""])[0]
        with self.lv.lock:
            if not self.is_owner(agent):
                return problem(403, "wrong_principal_kind", "Forbidden", "only the Tenant's owner lists the vault")
            found = [self.target_record(t) for t in self.lv.vault.targets.values() if t.name == name]
            return json_reply(200, {"items": found[:1], "next_cursor": None})

    def post_reveal(self, rec, params, agent):
        with self.lv.lock:
            if not self.is_owner(agent):
                return problem(403, "wrong_principal_kind", "Forbidden", "only the Tenant's owner reveals")
            located = self.locate(params["sec"])
            if located is None:
                return problem(404, "not_found", "Not found", "no such Secret", resource="secret")
            target, ident, method, secret = located
            number = int(params.get("version") or self.lv.secretwrites.state(secret)["version"])
            version = secret.version(number)
            if version is None:
                return problem(404, "not_found", "Not found", "no such version", resource="secret_version")
            wrap = next(w for w in version.wraps if w.recipient_kind == "tenant_key")
            answer = {"type": secret.type, "version": number, "ciphertext": _b64(version.ciphertext),
                      "dek_wrap": _b64(wrap.blob), "tenant_key_version": wrap.recipient_key_version,
                      "target_id": target.id, "identity_id": ident.id, "auth_method_id": method.id,
                      "signature": _b64(version.signature)}
            if self.reveal:
                answer = self.reveal(secret, number, answer)
            return json_reply(200, answer)

    def post_code(self, rec, params, agent):
        from localvault.values import totp
        body = rec.json() if rec.body else {}
        with self.lv.lock:
            if not self.is_owner(agent):
                return problem(403, "wrong_principal_kind", "Forbidden", "only the Tenant's owner reads codes")
            located = self.locate(params["sec"])
            if located is None or located[3].type != "totp":
                return problem(404, "not_found", "Not found", "no such totp Secret", resource="secret")
            secret = located[3]
            seed = self.seeds.get(secret.id, b"12345678901234567890")
            version = body.get("version") or self.secret_record(secret)["version"]
        now = self.clock()
        left = self.period - int(now) % self.period
        if left < int(body.get("min_validity") or 0):
            now += left
            left += self.period
        answer = {"code": totp(seed, now), "expires_in": left, "secret_id": secret.id, "version": version}
        if self.code:
            answer = self.code(secret, answer)
        return json_reply(200, answer)


def install(lv) -> None:
    lv.owner = Owner(lv)
    o = lv.owner
    h = lv.double.handle
    h("GET", "/vault/keys", lv.authed(o.get_keys))
    h("GET", "/targets", lv.authed(o.get_targets))
    h("POST", "/targets", lv.authed(o.post_target))
    h("POST", "/secrets/{sec}/reveal", lv.authed(o.post_reveal))
    h("POST", "/secrets/{sec}/versions/{version}/reveal", lv.authed(o.post_reveal))
    h("POST", "/secrets/{sec}/totp-code", lv.authed(o.post_code))
