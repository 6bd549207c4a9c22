"""Recovery routes: mail a code to the Claimant, verify it, file a recovery request, read it back, complete it,
and the live owner's view and cancel.

The double plays the service and the Claimant. The Tenant is the vault model's, whose backup wrap opens with its
known Backup Code (`lv.vault.tenant.backup_code`); the code mailed to the Claimant is `lv.recovery.code()`.
A filed request is checked the way only the new owner's machine could check it: with `config_dir` set, the held
key `agent-key.awaiting-recovery` must be on disk and derive the filed public key, and the owner wrap (with the
Backup Code) or the reset key set (without it) must open with it; a reset set's backup wrap must open with the
code of the new Recovery Kit already on disk at `filed_kit`. A request that does not hold up is refused as a
validation failure.

`plans` holds one-shot answers per route ("start", "verify", "request", "status", "complete"), answered before
the route's own logic: "drop", ("problem", status, code[, detail[, retry_after]]) or ("status", code) for a
bare status without a problem body. A completion is accepted whatever the time, unless a plan says otherwise.
"""

from __future__ import annotations

import base64
import datetime
import os
import re
import secrets

from brevdouble.backupcode import parse_backup_code
from brevdouble.encoding import new_id
from brevdouble.keywrap import public_key_for, tenant_key_wrap_binding, unwrap
from brevdouble.tenantkey import (KeySet, open_backup_wrap, signing_public_key, verify_birth_record,
                                  verify_owner_attestation)
from brevdouble.vault import Principal, TenantKeyVersion
from http_double.server import Reply, dropped, json_reply, problem

from .registration import TOKEN_PREFIX


def _rfc3339(t: datetime.datetime) -> str:
    return t.astimezone(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


def _unb64(text: str) -> bytes:
    return base64.b64decode(text)


class RequestRefused(Exception):
    pass


class Recovery:
    def __init__(self, lv):
        self.lv = lv
        self.mails: list[tuple[str, str]] = []   # (tenant id, code) in the order mailed
        self.codes: dict[str, str] = {}          # tenant id -> live code
        self.proofs: dict[str, dict] = {}        # proof -> {tenant_id, agent_id, spent}
        self.requests: dict[str, dict] = {}      # recovery token -> the filed request
        self.filed: list[dict] = []              # accepted bodies, in order
        self.refusals: list[str] = []
        self.completed: list[dict] = []
        self.plans: dict[str, list] = {}
        self.config_dir: str | None = None
        self.filed_kit: str | None = None
        self.delay = datetime.timedelta(hours=24)
        self.display_name = "Acme"

    # The Claimant's side.

    def code(self) -> str:
        with self.lv.lock:
            return self.mails[-1][1]

    def pending(self) -> dict | None:
        with self.lv.lock:
            live = [r for r in self.requests.values() if r["status"] == "pending"]
            return live[-1] if live else None

    # Helpers.

    def plan(self, route: str):
        with self.lv.lock:
            steps = self.plans.get(route) or []
            return steps.pop(0) if steps else None

    @staticmethod
    def answer(step) -> Reply:
        if step == "drop":
            return dropped()
        if step[0] == "status":
            return Reply(step[1], [("Content-Type", "text/plain")], b"refused")
        detail = step[3] if len(step) > 3 else None
        headers = [("Retry-After", str(step[4]))] if len(step) > 4 and step[4] is not None else []
        return problem(step[1], step[2], "Refused", detail, headers=headers)

    def tenant_keys(self) -> list:
        tenant = self.lv.vault.tenant
        top = max(tenant.versions)
        out = []
        for n, v in sorted(tenant.versions.items()):
            ks = v.key_set
            out.append({"key_version": n, "active": n == top, "public_key": _b64(ks.public_key),
                        "backup_wrap": _b64(ks.backup_wrap), "backup_hkdf_salt": _b64(ks.backup_hkdf_salt),
                        "backup_code_format": ks.backup_code_format,
                        "signing_public_key": _b64(ks.signing_public_key), "birth_record": _b64(ks.birth_record)})
        return out

    def held_key(self) -> bytes | None:
        if self.config_dir is None:
            return None
        path = os.path.join(self.config_dir, "agent-key.awaiting-recovery")
        if not os.path.exists(path):
            raise RequestRefused("the fresh Agent key is not held on disk before the request is filed")
        with open(path) as f:
            return base64.b64decode(f.read().strip())

    def kit_entropy(self) -> bytes | None:
        if self.filed_kit is None:
            return None
        if not os.path.exists(self.filed_kit):
            raise RequestRefused("the new Recovery Kit is not on disk before the request is filed")
        with open(self.filed_kit) as f:
            for line in f.read().split("\n"):
                if line.strip().startswith("Backup Code: "):
                    return parse_backup_code(line.strip()[len("Backup Code: "):])
        raise RequestRefused("the new Recovery Kit holds no Backup Code line")

    def check_request(self, body: dict, proof: dict) -> tuple:
        """(key mode, Tenant key version, held private key) of a request that holds up."""
        tenant = self.lv.vault.tenant
        active = tenant.active
        agent_id = proof["agent_id"]
        public = _unb64(body["public_key"])
        held = self.held_key()
        if held is not None and public_key_for(held) != public:
            raise RequestRefused("the filed public key is not the held key's")
        fp = body.get("fingerprint") or {}
        if not fp.get("os") or "/" not in fp["os"] or not fp.get("cli_version"):
            raise RequestRefused("no machine fingerprint")
        if "tenant_key" in body:
            ks = body["tenant_key"]
            if body.get("code_custody_attestation") is not True or "owner_wrap" in body:
                raise RequestRefused("a reset set goes with code custody and no owner wrap")
            version = ks["key_version"]
            if version != active.version + 1 or ks["backup_code_format"] != "crockford-b32-v1":
                raise RequestRefused("a reset set is the active version plus one")
            tenant_public = _unb64(ks["public_key"])
            signing = _unb64(ks["signing_public_key"])
            if verify_birth_record(signing, _unb64(ks["birth_record"]), tenant.id, version) != "reset":
                raise RequestRefused("the birth record does not verify as a reset")
            if held is not None:
                info = tenant_key_wrap_binding(tenant.id, version, "principal", agent_id, 1)
                tenant_private = unwrap(held, info, _unb64(ks["owner_wrap"]))
                if public_key_for(tenant_private) != tenant_public or signing_public_key(tenant_private) != signing:
                    raise RequestRefused("the reset owner wrap does not hold the new Tenant key")
                if not verify_owner_attestation(held, _unb64(ks["owner_attestation"]), tenant.id, version,
                                                tenant_public, agent_id):
                    raise RequestRefused("the reset owner attestation does not verify")
            entropy = self.kit_entropy()
            if entropy is not None:
                opened = open_backup_wrap(entropy, _unb64(ks["backup_hkdf_salt"]), _unb64(ks["backup_wrap"]),
                                          tenant.id, version)
                if public_key_for(opened) != tenant_public:
                    raise RequestRefused("the new Kit's Backup Code does not open the reset backup wrap")
            return "fresh_key", version, held
        if body.get("tenant_key_version") != active.version:
            raise RequestRefused("the owner wrap is for another version than the active one")
        if held is not None:
            info = tenant_key_wrap_binding(tenant.id, active.version, "principal", agent_id, 1)
            if unwrap(held, info, _unb64(body["owner_wrap"])) != active.private_key:
                raise RequestRefused("the owner wrap does not hold the Tenant key")
            if not verify_owner_attestation(held, _unb64(body["owner_attestation"]), tenant.id, active.version,
                                            active.public_key, agent_id):
                raise RequestRefused("the owner attestation does not verify")
        return "backup_code", active.version, held

    def adopt(self, req: dict) -> dict:
        """The fresh Agent becomes the owner; a reset set becomes the Tenant's new version."""
        tenant = self.lv.vault.tenant
        agent = Principal(req["agent_id"], req["held"] or b"", _unb64(req["body"]["public_key"]))
        if req["key_mode"] == "fresh_key" and req["held"]:
            ks = req["body"]["tenant_key"]
            version = ks["key_version"]
            info = tenant_key_wrap_binding(tenant.id, version, "principal", agent.id, 1)
            private = unwrap(req["held"], info, _unb64(ks["owner_wrap"]))
            key_set = KeySet(version, _unb64(ks["public_key"]), _unb64(ks["owner_wrap"]),
                             _unb64(ks["owner_attestation"]), _unb64(ks["backup_wrap"]),
                             _unb64(ks["backup_hkdf_salt"]), ks["backup_code_format"],
                             _unb64(ks["signing_public_key"]), _unb64(ks["birth_record"]))
            tenant.versions[version] = TenantKeyVersion(version, private, key_set.public_key,
                                                        key_set.signing_public_key, key_set)
        tenant.owner = agent
        token = TOKEN_PREFIX + "agt_" + secrets.token_urlsafe(24)
        self.lv.tokens[token] = agent
        req["status"] = "completed"
        self.completed.append(req)
        name = req["body"].get("display_name") or "owner"
        return {"agent_token": token,
                "agent": {"id": agent.id, "display_name": name, "status": "active",
                          "public_key": req["body"]["public_key"]},
                "tenant": {"id": tenant.id, "display_name": self.display_name},
                "key_mode": req["key_mode"], "tenant_key_version": req["version"], "restored_from_deletion": False}

    def status_of(self, req: dict) -> dict:
        return {"recovery_id": req["id"], "tenant_id": self.lv.vault.tenant.id, "status": req["status"],
                "completable_at": req["completable_at"], "expires_at": req["expires_at"],
                "agent_id": req["agent_id"], "key_mode": req["key_mode"]}


def install(lv) -> None:
    rc = Recovery(lv)
    lv.recovery = rc
    h = lv.double.handle

    def planned(route: str, fn):
        def handler(rec, params):
            step = rc.plan(route)
            if step is not None:
                return Recovery.answer(step)
            with lv.lock:
                return fn(rec)
        return handler

    def start(rec):
        body = rec.json()
        if body.get("tenant_id") == lv.vault.tenant.id:
            code = f"{secrets.randbelow(10**6):06d}"
            rc.codes[body["tenant_id"]] = code
            rc.mails.append((body["tenant_id"], code))
        return json_reply(202, {"code_valid_for_seconds": 900})

    def verify(rec):
        body = rec.json()
        tenant_id = body.get("tenant_id")
        if not re.fullmatch(r"[0-9]{6}", body.get("code", "")) or rc.codes.get(tenant_id) != body["code"]:
            return problem(401, "not_authenticated", "Unauthorized", "the code did not verify")
        del rc.codes[tenant_id]
        proof = TOKEN_PREFIX + "recproof_" + secrets.token_urlsafe(24)
        rc.proofs[proof] = {"tenant_id": tenant_id, "agent_id": new_id("agt"), "spent": False}
        return json_reply(200, {"proof": proof, "proof_expires_at": _rfc3339(_now() + datetime.timedelta(minutes=15)),
                                "tenant_id": tenant_id, "agent_id": rc.proofs[proof]["agent_id"],
                                "tenant_keys": rc.tenant_keys()})

    def request(rec):
        body = rec.json()
        proof = rc.proofs.get(body.get("proof", ""))
        if proof is None or proof["spent"]:
            return problem(410, "gone", "Gone", "the proof is spent or unknown")
        try:
            mode, version, held = rc.check_request(body, proof)
        except Exception as e:  # noqa: BLE001 - any failed check refuses the request
            rc.refusals.append(f"{type(e).__name__}: {e}")
            return problem(422, "validation", "Unprocessable", f"the request does not hold up: {e}")
        proof["spent"] = True
        for other in rc.requests.values():
            if other["status"] == "pending":
                other["status"] = "replaced"
        token = TOKEN_PREFIX + "rectok_" + secrets.token_urlsafe(24)
        now = _now()
        req = {"id": new_id("rec"), "token": token, "agent_id": proof["agent_id"], "body": body, "status": "pending",
               "key_mode": mode, "version": version, "held": held, "requested_at": _rfc3339(now),
               "completable_at": _rfc3339(now + rc.delay), "expires_at": _rfc3339(now + rc.delay
                                                                                  + datetime.timedelta(hours=12))}
        rc.requests[token] = req
        rc.filed.append(body)
        return json_reply(201, {"recovery_id": req["id"], "recovery_token": token, "tenant_id": proof["tenant_id"],
                                "completable_at": req["completable_at"], "expires_at": req["expires_at"]})

    def status(rec):
        req = rc.requests.get(rec.json().get("recovery_token", ""))
        if req is None:
            return problem(410, "gone", "Gone", "no such recovery request")
        return json_reply(200, rc.status_of(req))

    def complete(rec):
        body = rec.json()
        req = rc.requests.get(body.get("recovery_token", ""))
        if req is None or req["status"] != "pending":
            return problem(410, "gone", "Gone", "the request was cancelled, replaced or lapsed")
        if body.get("public_key") != req["body"]["public_key"]:
            return problem(409, "conflict", "Conflict", "another key than the filed one")
        return json_reply(200, rc.adopt(req))

    def owner_only(agent) -> Reply | None:
        if agent.id != lv.vault.tenant.owner.id:
            return problem(403, "wrong_principal_kind", "Forbidden", "this principal is not the Tenant's owner")
        return None

    def pending(rec, params, agent):
        with lv.lock:
            refused = owner_only(agent)
            if refused:
                return refused
            req = rc.pending()
            if req is None:
                return problem(404, "not_found", "Not Found", "no recovery is pending")
            return json_reply(200, {"id": req["id"], "status": req["status"], "requested_at": req["requested_at"],
                                    "completable_at": req["completable_at"], "expires_at": req["expires_at"],
                                    "key_mode": req["key_mode"], "tenant_key_version": req["version"],
                                    "new_agent": {"id": req["agent_id"],
                                                  "display_name": req["body"].get("display_name") or "owner",
                                                  "key_fingerprint": "FP"}})

    def cancel(rec, params, agent):
        step = rc.plan("cancel")
        if step is not None:
            return Recovery.answer(step)
        with lv.lock:
            refused = owner_only(agent)
            if refused:
                return refused
            req = rc.pending()
            if req is None:
                return problem(404, "not_found", "Not Found", "no recovery is pending")
            req["status"] = "cancelled"
            return Reply(204, [], b"")

    h("POST", "/recoveries", planned("start", start))
    h("POST", "/recoveries/verify", planned("verify", verify))
    h("POST", "/recoveries/request", planned("request", request))
    h("POST", "/recoveries/status", planned("status", status))
    h("POST", "/recoveries/complete", planned("complete", complete))
    h("GET", "/recovery", lv.authed(pending))
    h("DELETE", "/recovery", lv.authed(cancel))
