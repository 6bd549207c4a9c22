"""Credentials born of a save: the prospective write coverage of a new Credential (POST /write-coverage with a
"target_create" intent) and its creation (POST /targets) with its first login, field and sealed Secrets, under
an approved "target_create" Write Approval, in a Group named by its name. Every sealed version goes through the
write verifier before anything is stored; the body must be the approved intent. The Tenant's owner creates
its Credentials through the owner area's POST /targets, which this route hands such a request to.

    sv = lv.save
    sv.alter = lambda record: ...      # make the acknowledgement of POST /targets deviate
    sv.created                         # the Credentials created, in order (localvault.asks.Credential)

A Group the Account does not have is one of lv.writeapprovals.missing_groups: filing, the coverage and the
creation answer 404 with the problem member resource "credential_group".

State lives in lv.save; every change is made under lv.lock.
"""

from __future__ import annotations

from http_double.server import Reply, json_reply, problem

from brevdouble.vault import AuthMethod, Identity, Target

CREATED = "2026-01-01T00:00:00Z"


def _missing_group(name: str):
    return problem(404, "not_found", "Not found", f"no Group is named {name}", resource="credential_group")


class Save:
    def __init__(self, lv):
        self.lv = lv
        self.alter = None
        self.created: list = []

    # The context the service adds to a "target_create" intent: the new nodes' ids and names at the top.

    def decorate(self, intent: dict):
        if intent.get("act") != "target_create":
            return
        target = intent.get("target") or {}
        ident = intent.get("identity") or {}
        method = intent.get("auth_method") or {}
        intent.update({"target_name": target.get("name"), "identity_id": ident.get("identity_id"),
                       "identity_name": ident.get("name"), "auth_method_id": method.get("auth_method_id"),
                       "auth_method_type": method.get("type")})

    # Routes.

    def write_coverage(self, rec, params, agent):
        body = rec.json()
        intent = body.get("intent") or {}
        if intent.get("act") != "target_create":
            return self.lv.graphwrites.write_coverage(rec, params, agent)
        with self.lv.lock:
            group = intent.get("group")
            if isinstance(group, str) and group in self.lv.writeapprovals.missing_groups:
                return _missing_group(group)
            planned = intent.get("identity") or {}
            method = intent.get("auth_method") or {}
            target = Target(intent.get("target_id", ""), (intent.get("target") or {}).get("name", ""))
            ident = Identity(planned.get("identity_id", ""), planned.get("name", ""))
            am = AuthMethod(method.get("auth_method_id", ""), method.get("type", ""), {})
            from .writeverify import Coverage
            cov = Coverage(self.lv.vault, agent, target, ident, am)
            cov.add_writer_key()
            self.lv.secretwrites.coverages[(agent.id, am.id)] = cov
            doc = dict(cov.json())
            doc["auth_method_id"] = am.id
            return json_reply(200, doc)

    def post_target(self, rec, params, agent):
        owner = getattr(self.lv, "owner", None)
        if owner is not None and owner.is_owner(agent):
            return owner.post_target(rec, params, agent)
        body = rec.json()
        with self.lv.lock:
            group = body.get("group")
            if group is not None and group in self.lv.writeapprovals.missing_groups:
                return _missing_group(group)
            spent = self.lv.writeapprovals.spend(agent, body.get("approval_id"), acts=("target_create",))
            if isinstance(spent, Reply):
                return spent
            if not self._as_approved(body, spent):
                return problem(409, "conflict", "Conflict", "the Credential is not the one the Ask approved")
            return self._create(agent, body)

    @staticmethod
    def _as_approved(body: dict, intent: dict) -> bool:
        login = body.get("identity") or {}
        method = login.get("auth_method") or {}
        planned = intent.get("auth_method") or {}
        approved_group = (intent.get("group") or {}).get("name")
        return (body.get("target_id") == intent.get("target_id")
                and body.get("name") == (intent.get("target") or {}).get("name")
                and sorted(m.get("pattern") for m in body.get("matchers") or [])
                == sorted((intent.get("target") or {}).get("matchers") or [])
                and body.get("group") == approved_group
                and login.get("identity_id") == (intent.get("identity") or {}).get("identity_id")
                and login.get("name") == (intent.get("identity") or {}).get("name")
                and method.get("auth_method_id") == planned.get("auth_method_id")
                and method.get("type") == planned.get("type")
                and sorted(s.get("secret_id") for s in method.get("secrets") or [])
                == sorted(s.get("secret_id") for s in planned.get("secrets") or []))

    def _create(self, agent, body: dict):
        login = body.get("identity") or {}
        ident = Identity(login.get("identity_id", ""), login.get("name", ""))
        method, refused = self.lv.graphwrites._create_method(agent, ident, login.get("auth_method") or {})
        if refused is not None:
            return refused
        target = Target(body["target_id"], body.get("name", ""))
        target.identities[ident.id] = ident
        self.lv.vault.targets[target.id] = target
        patterns = [m.get("pattern") for m in body.get("matchers") or []]
        group = body.get("group")
        from .asks import Credential
        cred = Credential(target.name, target, patterns, group)
        self.lv.asks.credentials[target.name] = cred
        self.created.append(cred)
        record = {"id": target.id, "name": target.name, "created_at": CREATED,
                  "matchers": [{"id": f"mat_{n}", "pattern": p} for n, p in enumerate(patterns)],
                  "identities": [self.lv.graphwrites.identity_record(ident)]}
        if group is not None:
            record["group"] = {"id": self.lv.writeapprovals.group_ids.setdefault(group, _new_group_id()),
                               "name": group}
        if self.alter is not None:
            record = self.alter(record)
        return json_reply(201, record)


def _new_group_id() -> str:
    from brevdouble.encoding import new_id
    return new_id("grp")


def install(lv) -> None:
    lv.save = Save(lv)
    sv = lv.save
    lv.double.handle("POST", "/write-coverage", lv.authed(sv.write_coverage))
    lv.double.handle("POST", "/targets", lv.authed(sv.post_target))
