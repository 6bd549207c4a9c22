"""Writes of the vault graph by id: the prospective coverage of a new login or field, creating them with their
Secrets (every sealed version through the write verifier), renaming a login, a field's environment name, and
the four deletes.

    gw = lv.graphwrites
    gw.alter = lambda route, record: ...   # make one answer deviate (route: "coverage", "identity_create",
                                           # "method_create", "identity_update", "method_update", "delete")
    gw.deleted_at = "2026-03-01T12:00:00.12Z"   # the deletion time the deletes answer (now by default)
    gw.grants_revoked = 2                  # what login and Credential deletes answer (by default: how many
                                           # answers the delete ended, lv.asks.forget)
    gw.deleted                             # [(kind, id, approval id)] of every delete answered
    lv.secretwrites.stored[secret_id]      # what each created Secret held

State lives in lv.graphwrites; every change is made under lv.lock.
"""

from __future__ import annotations

import datetime as _dt
import urllib.parse

from http_double.server import Reply, json_reply, problem

from brevdouble.vault import AuthMethod, Identity, Secret



def _parse_time(text: str) -> _dt.datetime:
    return _dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def _text(t: _dt.datetime) -> str:
    return t.astimezone(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class GraphWrites:
    def __init__(self, lv):
        self.lv = lv
        self.alter = None
        self.deleted_at: str | None = None
        self.grants_revoked: int | None = None
        self.deleted: list = []
        self.env_names: dict[str, str | None] = {}   # field id -> environment name

    def _altered(self, route: str, record: dict) -> dict:
        return self.alter(route, record) if self.alter is not None else record

    def _identity_of(self, identity_id: str):
        for target in self.lv.vault.targets.values():
            if identity_id in target.identities:
                return target, target.identities[identity_id]
        return None

    # The context the service adds to a graph intent, beside the parents' ids and names.

    def decorate(self, intent: dict):
        act = intent.get("act")
        if act in ("identity_create", "auth_method_create"):
            method = intent.get("auth_method") or {}
            intent.update({"auth_method_id": method.get("auth_method_id"), "auth_method_type": method.get("type")})
            if act == "identity_create":
                ident = intent.get("identity") or {}
                intent.update({"identity_id": ident.get("identity_id"), "identity_name": ident.get("name")})
        elif act == "identity_update":
            intent["expected_name"] = intent.get("identity_name")
        elif act == "auth_method_update":
            intent["expected_env_name"] = self.env_names.get(intent.get("auth_method_id"))

    # Records.

    def method_record(self, method: AuthMethod) -> dict:
        sw = self.lv.secretwrites
        out = {"id": method.id, "type": method.method_type,
               "secrets": [sw.record(s, "graph") for s in method.secrets.values()]}
        env = self.env_names.get(method.id)
        if env is not None:
            out["env_name"] = env
        return out

    def identity_record(self, ident: Identity) -> dict:
        return {"id": ident.id, "name": ident.name,
                "auth_methods": [self.method_record(m) for m in ident.methods.values()]}

    # The prospective coverage and the creates.

    def _prospective(self, agent, intent: dict):
        """(target, identity, method) of the nodes a create intent names; the new ones are not in the vault."""
        planned = intent.get("auth_method") or {}
        if intent.get("act") == "identity_create":
            target = self.lv.vault.targets.get(intent.get("target_id"))
            if target is None:
                return None
            new = intent.get("identity") or {}
            ident = Identity(new.get("identity_id", ""), new.get("name", ""))
        else:
            found = self._identity_of(intent.get("identity_id", ""))
            if found is None:
                return None
            target, ident = found
        return target, ident, AuthMethod(planned.get("auth_method_id", ""), planned.get("type", ""), {})

    def write_coverage(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            nodes = self._prospective(agent, body.get("intent") or {})
            if nodes is None:
                return problem(404, "not_found", "Not found", "no such parent", resource="identity")
            target, ident, method = nodes
            from .writeverify import Coverage
            cov = Coverage(self.lv.vault, agent, target, ident, method, owner=self.lv.owner.is_owner(agent))
            if not cov.owner:
                cov.add_writer_key()
            self.lv.secretwrites.coverages[(agent.id, method.id)] = cov
            doc = dict(cov.json())
            doc["auth_method_id"] = method.id
            return json_reply(200, self._altered("coverage", doc))

    def _create_method(self, agent, ident: Identity, body: dict):
        """The field of a create body with its Secrets, every version verified; or a refusal."""
        cov = self.lv.secretwrites.coverages.get((agent.id, body.get("auth_method_id")))
        if cov is None:
            return None, problem(409, "conflict", "Conflict", "no coverage was read for this field")
        from .writeverify import WriteVerifyError
        method = AuthMethod(body.get("auth_method_id", ""), body.get("type", ""), {})
        states, verified = {}, []
        for s in body.get("secrets") or []:
            sealed = {k: v for k, v in s.items() if k in ("type", "secret_id", "ciphertext", "wraps", "signature",
                                                            "value")}
            try:
                got = cov.verify(sealed, s["secret_id"], 1, s["type"])
            except WriteVerifyError as e:
                return None, problem(400, "write_proof_invalid", "Write proof invalid", str(e))
            method.secrets[s["type"]] = Secret(s["secret_id"], s["type"])
            verified.append((method.secrets[s["type"]], sealed, got))
            states[s["secret_id"]] = {"version": 1, "next": 2, "staged": None,
                                      "approval_required": bool(s.get("approval_required"))}
        for secret, sealed, got in verified:   # kept only once every version held up
            self.lv.secretwrites.keep(secret, 1, sealed, got)
        self.lv.secretwrites.states.update(states)
        if body.get("env_name") is not None:
            self.env_names[method.id] = body["env_name"]
        ident.methods[method.id] = method
        return method, None

    def create_identity(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            target = self.lv.vault.targets.get(params["tgt"])
            if target is None:
                return problem(404, "not_found", "Not found", "no such Target", resource="target")
            spent = self.lv.secretwrites.spend(agent, body.get("approval_id"), ("identity_create",))
            if isinstance(spent, Reply):
                return spent
            ident = Identity(body.get("identity_id", ""), body.get("name", ""))
            method, refused = self._create_method(agent, ident, body.get("auth_method") or {})
            if refused is not None:
                return refused
            target.identities[ident.id] = ident
            return json_reply(201, self._altered("identity_create", self.identity_record(ident)))

    def create_method(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            found = self._identity_of(params["idn"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Identity", resource="identity")
            spent = self.lv.secretwrites.spend(agent, body.get("approval_id"), ("auth_method_create",))
            if isinstance(spent, Reply):
                return spent
            method, refused = self._create_method(agent, found[1], body)
            if refused is not None:
                return refused
            return json_reply(201, self._altered("method_create", self.method_record(method)))

    # The updates.

    def update_identity(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            found = self._identity_of(params["idn"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Identity", resource="identity")
            spent = self.lv.secretwrites.spend(agent, body.get("approval_id"), ("identity_update",))
            if isinstance(spent, Reply):
                return spent
            ident = found[1]
            if body.get("expected_name") not in (None, ident.name):
                return problem(409, "conflict", "Conflict", "the login was renamed meanwhile")
            ident.name = body.get("name", ident.name)
            return json_reply(200, self._altered("identity_update", self.identity_record(ident)))

    def update_method(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            found = self.lv.secretwrites.locate_method(params["am"])
            if found is None:
                return problem(404, "not_found", "Not found", "no such Auth Method", resource="auth_method")
            spent = self.lv.secretwrites.spend(agent, body.get("approval_id"), ("auth_method_update",))
            if isinstance(spent, Reply):
                return spent
            method = found[2]
            self.env_names[method.id] = body.get("env_name")
            return json_reply(200, self._altered("method_update", self.method_record(method)))

    # The deletes.

    def delete(self, kind: str):
        def route(rec, params, agent):
            node_id = params["id"]
            approval = urllib.parse.parse_qs(rec.query).get("approval_id", [""])[0]
            with self.lv.lock:
                spent = self.lv.secretwrites.spend(agent, approval, (kind + "_delete",))
                if isinstance(spent, Reply):
                    return spent
                ended = self._remove(kind, node_id)
                if ended is None:
                    return problem(404, "not_found", "Not found", f"no such {kind}", resource=kind)
                self.deleted.append((kind, node_id, approval))
                at = _parse_time(self.deleted_at) if self.deleted_at else _dt.datetime.now(_dt.timezone.utc)
                record = {"id": node_id, "deleted_at": _text(at),
                          "restorable_until": _text(at + _dt.timedelta(days=30))}
                if kind in ("identity", "target"):
                    record["grants_revoked"] = ended if self.grants_revoked is None else self.grants_revoked
                return json_reply(200, self._altered("delete", record))
        return route

    def _remove(self, kind: str, node_id: str) -> int | None:
        """Removes the node from the vault graph; how many answers that ended (lv.asks.forget), None when there
        is no such node."""
        vault = self.lv.vault
        if kind == "target":
            return self.lv.asks.forget(node_id) if vault.targets.pop(node_id, None) is not None else None
        for target in vault.targets.values():
            if kind == "identity" and node_id in target.identities:
                return self.lv.asks.forget(target.id, target.identities.pop(node_id).name)
            for ident in target.identities.values():
                if kind == "auth_method" and ident.methods.pop(node_id, None) is not None:
                    return 0
                for method in ident.methods.values():
                    for t, s in list(method.secrets.items()):
                        if kind == "secret" and s.id == node_id:
                            del method.secrets[t]
                            return 0
        return None


def install(lv) -> None:
    gw = GraphWrites(lv)
    lv.graphwrites = gw
    lv.double.handle("POST", "/write-coverage", lv.authed(gw.write_coverage))
    lv.double.handle("POST", "/targets/{tgt}/identities", lv.authed(gw.create_identity))
    lv.double.handle("POST", "/identities/{idn}/auth-methods", lv.authed(gw.create_method))
    lv.double.handle("PATCH", "/identities/{idn}", lv.authed(gw.update_identity))
    lv.double.handle("PATCH", "/auth-methods/{am}", lv.authed(gw.update_method))
    lv.double.handle("DELETE", "/secrets/{id}", lv.authed(gw.delete("secret")))
    lv.double.handle("DELETE", "/auth-methods/{id}", lv.authed(gw.delete("auth_method")))
    lv.double.handle("DELETE", "/identities/{id}", lv.authed(gw.delete("identity")))
    lv.double.handle("DELETE", "/targets/{id}", lv.authed(gw.delete("target")))
