"""Registration routes: redeem an invite for a mailbox, mail codes, verify, the birth of a Tenant and the
sponsored mint and collect.

The double plays the service and the person. Invites are minted with `lv.registration.invite()`; the code
mailed to a mailbox is `lv.registration.code(mailbox)`. The birth and the sponsored mint are checked the way
the service cannot check them but a test must: with `config_dir` and `kit` set, the key set must open with
what is on disk (the backup wrap with the code of the Recovery Kit, the owner wrap and the attestation with
the staged or held Agent key), else the request is refused as a validation failure.

Sponsored collects answer from the registration's state (202 until `confirm` was called, then the success
once), unless `collect_plan` holds outcomes to answer first: "waiting", "success", "conflict",
"invite_invalid", "drop", "unavailable" or ("throttle", seconds of Retry-After).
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
from brevdouble.tenantkey import (open_backup_wrap, signing_public_key, verify_birth_record,
                                  verify_owner_attestation)
from brevdouble.vault import Principal
from http_double.server import Reply, dropped, json_reply, problem

_SOURCE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "src", "client", "tokenprefix.h")


def _token_prefix() -> str:
    """The service token prefix, read from the client's own constant so that both sides use one value."""
    with open(_SOURCE) as f:
        m = re.search(r'kServiceTokenPrefix\s*=\s*"([^"]*)"', f.read())
    if not m:
        raise RuntimeError("token prefix constant not found in " + _SOURCE)
    return m.group(1)


TOKEN_PREFIX = _token_prefix()


def _rfc3339(t: datetime.datetime) -> str:
    return t.astimezone(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


class BirthRefused(Exception):
    pass


class Registration:
    def __init__(self, lv):
        self.lv = lv
        self.invites: dict[str, str] = {}       # invite token -> "open" | "spent" | "revoked"
        self.pendings: dict[str, dict] = {}     # pending id -> {mailbox, language, code, codes, tries}
        self.mails: list[tuple[str, str]] = []  # (mailbox, code), in the order mailed
        self.next_codes: list[str] = []         # codes to mail next, in order (else random)
        self.proofs: dict[str, dict] = {}       # proof -> {pending, tenant_id, agent_id, spent}
        self.taken: set[str] = set()            # mailboxes that anchor a Tenant
        self.births: list[dict] = []            # every Tenant born
        self.sponsored: dict[str, dict] = {}    # pickup token -> the sponsored registration
        self.collect_plan: list = []
        self.config_dir: str | None = None
        self.kit: str | None = None

    # The person's side.

    def invite(self) -> str:
        token = TOKEN_PREFIX + "reginv_" + secrets.token_urlsafe(16)
        with self.lv.lock:
            self.invites[token] = "open"
        return token

    def code(self, mailbox: str) -> str:
        with self.lv.lock:
            for box, code in reversed(self.mails):
                if box == mailbox:
                    return code
        raise KeyError("no code mailed to " + mailbox)

    def confirm(self, pickup_token: str | None = None):
        """The sponsor confirms: the named registration (or the only one) can be collected."""
        with self.lv.lock:
            entries = [self.sponsored[pickup_token]] if pickup_token else list(self.sponsored.values())
            for entry in entries:
                if entry["state"] == "waiting":
                    entry["state"] = "confirmed"

    def lapse_all(self):
        with self.lv.lock:
            for entry in self.sponsored.values():
                entry["state"] = "over"

    # Helpers of the routes.

    def _mail(self, pending: dict):
        code = self.next_codes.pop(0) if self.next_codes else f"{secrets.randbelow(10**6):06d}"
        pending["code"] = code
        pending["tries"] = 0
        self.mails.append((pending["mailbox"], code))
        return _now() + datetime.timedelta(minutes=15)

    def _disk_key(self, held: bool) -> bytes | None:
        if self.config_dir is None:
            return None
        if held:
            path = os.path.join(self.config_dir, "agent-key.awaiting-sponsor")
        else:
            names = [n for n in os.listdir(self.config_dir) if n.startswith("agent-key.staged")]
            if len(names) != 1:
                raise BirthRefused(f"expected one staged agent key in the config dir, found {names}")
            path = os.path.join(self.config_dir, names[0])
        with open(path) as f:
            return base64.b64decode(f.read().strip())

    def _kit_entropy(self) -> bytes | None:
        if self.kit is None:
            return None
        with open(self.kit) as f:
            for line in f.read().split("\n"):
                line = line.strip()
                if line.startswith("Backup Code: "):
                    return parse_backup_code(line[len("Backup Code: "):])
        raise BirthRefused("the Recovery Kit holds no Backup Code line")

    def _check_birth_set(self, body: dict, proof: dict, held: bool):
        """Refuses a birth set that does not open with what this machine holds on disk."""
        tenant_id, agent_id = proof["tenant_id"], proof["agent_id"]
        if body.get("code_custody_attestation") is not True:
            raise BirthRefused("code_custody_attestation must be true")
        agent_public = base64.b64decode(body["public_key"])
        ks = body["tenant_key"]
        if ks.get("key_version") != 1 or ks.get("backup_code_format") != "crockford-b32-v1":
            raise BirthRefused("a first key set is version 1 in crockford-b32-v1")
        tenant_public = base64.b64decode(ks["public_key"])
        signing_public = base64.b64decode(ks["signing_public_key"])
        if verify_birth_record(signing_public, base64.b64decode(ks["birth_record"]), tenant_id, 1) != "first":
            raise BirthRefused("the birth record does not verify as the first")
        agent_private = self._disk_key(held)
        if agent_private is not None:
            if public_key_for(agent_private) != agent_public:
                raise BirthRefused("the public key is not the one of the key on disk")
            info = tenant_key_wrap_binding(tenant_id, 1, "principal", agent_id, 1)
            tenant_private = unwrap(agent_private, info, base64.b64decode(ks["owner_wrap"]))
            if public_key_for(tenant_private) != tenant_public or signing_public_key(tenant_private) != signing_public:
                raise BirthRefused("the owner wrap does not hold the Tenant key")
            if not verify_owner_attestation(agent_private, base64.b64decode(ks["owner_attestation"]), tenant_id, 1,
                                            tenant_public, agent_id):
                raise BirthRefused("the owner attestation does not verify")
        entropy = self._kit_entropy()
        if entropy is not None:
            opened = open_backup_wrap(entropy, base64.b64decode(ks["backup_hkdf_salt"]),
                                      base64.b64decode(ks["backup_wrap"]), tenant_id, 1)
            if public_key_for(opened) != tenant_public:
                raise BirthRefused("the backup wrap does not hold the Tenant key")

    def _spend_proof(self, body: dict):
        proof = self.proofs.get(body.get("proof", ""))
        if proof is None or proof["spent"]:
            return None, problem(404, "invite_invalid", "Not Found", "the registration proof is unknown or spent")
        return proof, None

    def _born(self, proof: dict, body: dict, sponsored: bool) -> dict:
        token = TOKEN_PREFIX + "agt_" + secrets.token_urlsafe(24)
        agent_public = base64.b64decode(body["public_key"])
        agent = Principal(proof["agent_id"], b"", agent_public)
        self.lv.tokens[token] = agent
        mailbox = self.pendings[proof["pending"]]["mailbox"]
        self.taken.add(mailbox)
        birth = {"tenant_id": proof["tenant_id"], "agent_id": proof["agent_id"], "body": body, "token": token,
                 "mailbox": mailbox, "sponsored": sponsored}
        self.births.append(birth)
        return birth

    @staticmethod
    def success(birth: dict) -> dict:
        name = birth["body"].get("display_name") or "owner"
        return {"agent_token": birth["token"],
                "agent": {"id": birth["agent_id"], "display_name": name, "status": "active",
                          "public_key": birth["body"]["public_key"]},
                "tenant": {"id": birth["tenant_id"], "display_name": birth["mailbox"]}}


def install(lv) -> None:
    reg = Registration(lv)
    lv.registration = reg
    h = lv.double.handle

    def redeem(rec, params):
        body = rec.json()
        with lv.lock:
            if reg.invites.get(body.get("invite_token")) != "open":
                return problem(404, "invite_invalid", "Not Found", "this invite is unknown, spent or revoked")
            reg.invites[body["invite_token"]] = "spent"
            pending_id = new_id("rpd")
            pending = {"mailbox": body["mailbox"], "language": rec.header("Accept-Language"), "codes": 1}
            reg.pendings[pending_id] = pending
            code_expires = reg._mail(pending)
        return json_reply(201, {"pending_id": pending_id, "code_expires_at": _rfc3339(code_expires),
                                "expires_at": _rfc3339(_now() + datetime.timedelta(days=1))})

    def resend(rec, params):
        body = rec.json()
        with lv.lock:
            pending = reg.pendings.get(body.get("pending_id"))
            if pending is None:
                return problem(404, "invite_invalid", "Not Found", "this registration is over")
            if pending["codes"] >= 5:
                return problem(409, "conflict", "Conflict", "this registration has had its five codes")
            pending["codes"] += 1
            code_expires = reg._mail(pending)
        return json_reply(200, {"code_expires_at": _rfc3339(code_expires)})

    def verify(rec, params):
        body = rec.json()
        with lv.lock:
            pending_id = body.get("pending_id")
            pending = reg.pendings.get(pending_id)
            if pending is None:
                return problem(404, "invite_invalid", "Not Found", "this registration is over")
            if not re.fullmatch(r"[0-9]{6}", body.get("code", "")):
                return problem(422, "validation", "Unprocessable", "the code is six digits")
            if pending.get("code") is None:
                return problem(400, "verification_code_expired", "Expired", "this code is spent")
            if body["code"] != pending["code"]:
                pending["tries"] += 1
                return problem(401, "not_authenticated", "Unauthorized", "wrong code")
            if pending["mailbox"] in reg.taken:
                return problem(409, "conflict", "Conflict", "this mailbox already belongs to an account")
            pending["code"] = None
            proof = TOKEN_PREFIX + "regproof_" + secrets.token_urlsafe(24)
            reg.proofs[proof] = {"pending": pending_id, "tenant_id": new_id("tnt"), "agent_id": new_id("agt"),
                                 "spent": False}
            entry = reg.proofs[proof]
        return json_reply(200, {"proof": proof, "proof_expires_at": _rfc3339(_now() + datetime.timedelta(minutes=15)),
                                "tenant_id": entry["tenant_id"], "principal_id": entry["agent_id"]})

    def birth(rec, params):
        body = rec.json()
        with lv.lock:
            proof, refused = reg._spend_proof(body)
            if refused:
                return refused
            try:
                reg._check_birth_set(body, proof, held=False)
            except (BirthRefused, KeyError, ValueError, OSError) as e:
                return problem(422, "validation", "Unprocessable", str(e), request_id="req_" + secrets.token_hex(4))
            proof["spent"] = True
            born = reg._born(proof, body, sponsored=False)
        return json_reply(201, Registration.success(born))

    def mint(rec, params):
        body = rec.json()
        with lv.lock:
            proof, refused = reg._spend_proof(body)
            if refused:
                return refused
            if "language" in body:
                return problem(422, "validation", "Unprocessable", "a sponsored registration carries no language")
            try:
                reg._check_birth_set(body, proof, held=True)
            except (BirthRefused, KeyError, ValueError, OSError) as e:
                return problem(422, "validation", "Unprocessable", str(e))
            proof["spent"] = True
            pickup = TOKEN_PREFIX + "regpickup_" + secrets.token_urlsafe(24)
            sponsor = TOKEN_PREFIX + "sponsor_" + secrets.token_urlsafe(24)
            expires = _rfc3339(_now() + datetime.timedelta(days=7))
            reg.sponsored[pickup] = {"proof": proof, "body": body, "state": "waiting", "sponsor_token": sponsor,
                                     "expires_at": expires}
        return json_reply(201, {"sponsor_token": sponsor, "pickup_token": pickup, "expires_at": expires,
                                "tenant_id": proof["tenant_id"], "principal_id": proof["agent_id"]})

    def planned(step, entry) -> Reply | None:
        if step == "waiting":
            return json_reply(202, {"status": "waiting", "expires_at": entry["expires_at"]})
        if step == "success":
            entry["state"] = "confirmed"
            return None
        if step == "conflict":
            return problem(409, "conflict", "Conflict", "a collect is already in progress", request_id="req_c0ffee")
        if step == "invite_invalid":
            return problem(404, "invite_invalid", "Not Found", "this sponsored registration is over")
        if step == "drop":
            return dropped()
        if step == "unavailable":
            return Reply(503, [("Content-Type", "text/plain")], b"unavailable")
        if isinstance(step, tuple) and step[0] == "throttle":
            return Reply(429, [("Retry-After", str(step[1])), ("Content-Type", "text/plain")], b"slow down")
        raise ValueError(f"unknown collect step {step!r}")

    def collect(rec, params):
        body = rec.json()
        with lv.lock:
            entry = reg.sponsored.get(body.get("pickup_token"))
            if reg.collect_plan:
                reply = planned(reg.collect_plan.pop(0), entry or {"expires_at": _rfc3339(_now())})
                if reply is not None:
                    return reply
            if entry is None or entry["state"] in ("over", "collected"):
                return problem(404, "invite_invalid", "Not Found", "this sponsored registration is over")
            if entry["state"] == "waiting":
                return json_reply(202, {"status": "waiting", "expires_at": entry["expires_at"]})
            entry["state"] = "collected"
            born = reg._born(entry["proof"], entry["body"], sponsored=True)
        return json_reply(200, Registration.success(born))

    h("POST", "/registrations/redeem", redeem)
    h("POST", "/registrations/resend", resend)
    h("POST", "/registrations/verify", verify)
    h("POST", "/registrations", birth)
    h("POST", "/registrations/sponsored", mint)
    h("POST", "/registrations/sponsored/collect", collect)
