"""Claim routes: mint, read, revoke and complete the Claim ticket of the Tenant's owner Agent, and the human who
takes the Tenant over.

The double plays the service and the human. The human works only from the claim URL brev printed: it takes the
ticket from the path and the claim secret from the fragment (`stage(url)`), stages an X25519 key of its own and
binds it with the secret, as the human's browser does. The completion is checked the way only the human and
the service together can check it: the owner wrap must open with the human's key and hold the Tenant key, the
Agent key pin and every scope seal must recompute, every Grant attestation must verify under the Tenant signing
key, and every signing seed wrap and every re-wrapped data key must open for the Agent. A hand-over that does not
hold up is refused as a validation failure and nothing changes; one that holds moves the Tenant to the human.

`faults` holds one-shot deviations per route ("mint", "status", "revoke", "material", "complete"), answered
before the route's own logic: "drop" (no answer), "lost" (complete only: the completion happens, the answer is
dropped), ("problem", status, code[, detail]) or ("throttle", seconds).
"""

from __future__ import annotations

import base64
import datetime
import secrets

from brevdouble.certs import open_agent_signing_seed, verify_grant_attestation, AgentWriteContext
from brevdouble.claim import check_seal, claim_key_binding, seal_agent_key_pin, seal_write_scope
from brevdouble.encoding import new_id
from brevdouble.keywrap import dek_wrap_binding, tenant_key_wrap_binding, unwrap
from brevdouble.vault import Principal
from http_double.server import Reply, dropped, json_reply, problem

from .registration import TOKEN_PREFIX


def _rfc3339(t: datetime.datetime) -> str:
    return t.astimezone(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


def _unb64url(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class HandoverRefused(Exception):
    pass


class Claims:
    def __init__(self, lv):
        self.lv = lv
        self.ticket: dict | None = None   # the live ticket
        self.minted: list[dict] = []      # every ticket, in order
        self.human: Principal | None = None
        self.locked = 0
        self.completions: list[dict] = []  # accepted hand-overs
        self.refusals: list[str] = []      # why a completion was refused
        self.faults: dict[str, list] = {}

    # The human's side.

    def link_parts(self, url: str) -> tuple[str, bytes]:
        """(ticket, claim secret) of a claim URL; the URL must name the live ticket."""
        path, _, fragment = url.partition("#")
        ticket = path.rsplit("/claim/", 1)[1]
        with self.lv.lock:
            if self.ticket is None or self.ticket["ticket"] != ticket:
                raise AssertionError("the URL does not name the live ticket")
        return ticket, _unb64url(fragment)

    def verify_mailbox(self):
        with self.lv.lock:
            self.ticket["status"] = "verified"

    def stage(self, url: str, mode: str | None = "new_human", epoch: int | None = None, substitute: bool = False,
              other_secret: bool = False, tenant_version: int | None = None, human: Principal | None = None):
        """The human stages a key from the URL: binds it with the URL's secret, as the browser does.
        substitute: the served key is not the bound one; other_secret: bound with another secret;
        tenant_version: attests another Tenant key version."""
        _, secret = self.link_parts(url)
        if other_secret:
            secret = secrets.token_bytes(32)
        human = human or Principal.new("usr")
        tenant = self.lv.vault.tenant
        version = tenant.active
        attested = tenant_version or version.version
        with self.lv.lock:
            ticket_id = self.ticket["ticket_id"]
            binding = claim_key_binding(secret, tenant.id, human.id, ticket_id, attested, human.public_key,
                                        version.public_key)
            served_key = Principal.new("usr").public_key if substitute else human.public_key
            record = {"id": human.id, "public_key": _b64(served_key), "key_binding": _b64(binding),
                      "tenant_key_version": attested, "tenant_public_key": _b64(version.public_key),
                      "staged_at": _rfc3339(_now())}
            if epoch is not None:
                record["expected_credential_epoch"] = epoch
            self.human = human
            self.ticket.update(status="credentialed", human=record)
            if mode is not None:
                self.ticket["staging_mode"] = mode

    # Helpers of the routes.

    def owner_only(self, agent) -> Reply | None:
        if agent.id != self.lv.vault.tenant.owner.id:
            return problem(403, "wrong_principal_kind", "Forbidden", "this principal is not the Tenant's owner")
        return None

    def fault(self, route: str) -> object:
        with self.lv.lock:
            plan = self.faults.get(route) or []
            return plan.pop(0) if plan else None

    @staticmethod
    def answer_fault(step) -> Reply:
        if step == "drop":
            return dropped()
        if step[0] == "throttle":
            return Reply(429, [("Retry-After", str(step[1])), ("Content-Type", "text/plain")], b"slow down")
        if step[0] == "problem":
            detail = step[3] if len(step) > 3 else None
            return problem(step[1], step[2], "Refused", detail)
        raise ValueError(f"unknown fault {step!r}")

    def material(self, agent) -> dict:
        tenant = self.lv.vault.tenant
        targets = []
        for target in self.lv.vault.targets.values():
            items = []
            for identity in target.identities.values():
                for method in identity.methods.values():
                    for secret in method.secrets.values():
                        for version in secret.versions:
                            for w in version.wraps:
                                if w.recipient_kind == "tenant_key":
                                    items.append({"secret_id": secret.id, "version": version.number, "staged": False,
                                                  "tenant_key_version": w.recipient_key_version,
                                                  "dek_wrap": _b64(w.blob)})
            targets.append({"id": target.id, "name": target.name, "items": items})
        return {"ticket_id": self.ticket["ticket_id"], "tenant_id": tenant.id,
                "grantee": {"kind": "principal", "key_id": agent.id, "key_version": 1,
                            "public_key": _b64(agent.public_key)},
                "locked": self.locked, "targets": targets}

    def check_handover(self, body: dict, agent):
        """Every check the human and the service make of a hand-over; raises HandoverRefused."""
        tenant = self.lv.vault.tenant
        v = tenant.active
        human_record = self.ticket.get("human")
        if self.ticket.get("status") != "credentialed" or human_record is None:
            raise HandoverRefused("the ticket is not credentialed")
        if body.get("ticket_id") != self.ticket["ticket_id"]:
            raise HandoverRefused("another ticket id")
        if body.get("human_public_key") != human_record["public_key"]:
            raise HandoverRefused("another human key")
        if base64.b64decode(human_record["public_key"]) != self.human.public_key:
            raise HandoverRefused("the wrap went to a key the human does not hold")
        info = tenant_key_wrap_binding(tenant.id, v.version, "principal", self.human.id, 1)
        if unwrap(self.human.private_key, info, base64.b64decode(body["owner_wrap"])) != v.private_key:
            raise HandoverRefused("the owner wrap does not hold the Tenant key")
        pin = seal_agent_key_pin(v.private_key, tenant.id, v.version, agent.id, agent.public_key)
        if not check_seal(pin, base64.b64decode(body["agent_key_pin"])):
            raise HandoverRefused("the Agent key pin does not recompute")
        if body.get("expected_credential_epoch") != human_record.get("expected_credential_epoch"):
            raise HandoverRefused("the credential epoch is not the staged one")
        self.check_grants(body, agent)
        self.check_wraps(body, agent)

    def check_grants(self, body: dict, agent):
        tenant = self.lv.vault.tenant
        v = tenant.active
        grants = body.get("grants")
        targets = list(self.lv.vault.targets.values())
        if not isinstance(grants, list) or [g["target_id"] for g in grants] != [t.id for t in targets]:
            raise HandoverRefused("not one Grant per Target in order")
        now_millis = int(_now().timestamp() * 1000)
        for g in grants:
            attestation = base64.b64decode(g["attestation"])
            grant = verify_grant_attestation(v.signing_public_key, attestation, tenant.id, v.version)
            if (grant.grant_id != g["grant_id"] or grant.agent_id != agent.id or grant.access != "write"
                    or grant.agent_public_key != agent.public_key or grant.target_id != g["target_id"]):
                raise HandoverRefused("a Grant attestation names something else")
            seal = seal_write_scope(v.private_key, tenant.id, v.version, agent.id, g["target_id"], "")
            if not check_seal(seal, base64.b64decode(g["scope_seal"])):
                raise HandoverRefused("a scope seal does not recompute")
            context = AgentWriteContext(g["target_id"], new_id("idn"), new_id("am"))
            open_agent_signing_seed(agent.private_key, v.signing_public_key, attestation,
                                    base64.b64decode(g["signing_seed_wrap"]), tenant.id, v.version, g["grant_id"],
                                    agent.id, context, now_millis)

    def check_wraps(self, body: dict, agent):
        tenant = self.lv.vault.tenant
        v = tenant.active
        wraps = body.get("wraps")
        want = [(i["secret_id"], i["version"], i["dek_wrap"]) for t in self.material(agent)["targets"]
                for i in t["items"]]
        if not isinstance(wraps, list) or [(w["secret_id"], w["version"]) for w in wraps] != [x[:2] for x in want]:
            raise HandoverRefused("not one wrap per covered version in order")
        for w, (secret_id, number, tenant_wrap) in zip(wraps, want):
            if (w["recipient_kind"], w["recipient_key_id"], w["recipient_key_version"]) != ("principal", agent.id, 1):
                raise HandoverRefused("a wrap is addressed to someone else")
            dek = unwrap(v.private_key, dek_wrap_binding(tenant.id, secret_id, number, "tenant_key", tenant.id,
                                                         v.version), base64.b64decode(tenant_wrap))
            mine = unwrap(agent.private_key, dek_wrap_binding(tenant.id, secret_id, number, "principal", agent.id, 1),
                          base64.b64decode(w["blob"]))
            if mine != dek:
                raise HandoverRefused("a re-wrapped data key is not the version's")

    def complete(self, body: dict, agent) -> dict:
        """Moves the Tenant to the human; returns the answer."""
        tenant = self.lv.vault.tenant
        grants = [{"id": g["grant_id"], "target_id": g["target_id"]} for g in body["grants"]]
        self.completions.append(body)
        tenant.owner = self.human
        self.ticket["status"] = "used"
        self.ticket = None
        return {"status": "claimed", "tenant_id": tenant.id, "claimed_at": _rfc3339(_now()),
                "key_version": tenant.active.version, "grants": grants}


def install(lv) -> None:
    cl = Claims(lv)
    lv.claims = cl
    h = lv.double.handle

    def guarded(route: str, fn):
        def handler(rec, params, agent):
            refused = cl.owner_only(agent)
            if refused is not None:
                return refused
            step = cl.fault(route)
            if step is not None and step != "lost":
                return Claims.answer_fault(step)
            with lv.lock:
                return fn(rec, agent, step)
        return lv.authed(handler)

    def no_ticket() -> Reply:
        return problem(404, "not_found", "Not Found", "no Claim ticket is live")

    def mint(rec, agent, step):
        recent = [t for t in cl.minted if _now() - t["minted_at"] < datetime.timedelta(hours=1)]
        if len(recent) >= 5:
            return Reply(429, [("Content-Type", "text/plain")], b"five tickets this hour")
        if cl.ticket is not None:
            cl.ticket["status"] = "replaced"
        ticket = {"ticket": TOKEN_PREFIX + "claim_" + secrets.token_urlsafe(24), "ticket_id": new_id("clm"),
                  "expires_at": _rfc3339(_now() + datetime.timedelta(hours=1)), "status": "open",
                  "minted_at": _now(), "staging_mode": "new_human", "human": None}
        cl.ticket = ticket
        cl.minted.append(ticket)
        return json_reply(201, {"ticket": ticket["ticket"], "ticket_id": ticket["ticket_id"],
                                "expires_at": ticket["expires_at"]})

    def status(rec, agent, step):
        if cl.ticket is None:
            return no_ticket()
        t = cl.ticket
        return json_reply(200, {"staging_mode": t.get("staging_mode"), "ticket_id": t["ticket_id"],
                                "status": t["status"], "expires_at": t["expires_at"], "human": t.get("human")})

    def revoke(rec, agent, step):
        if cl.ticket is None:
            return no_ticket()
        cl.ticket["status"] = "revoked"
        cl.ticket = None
        return Reply(204, [], b"")

    def material(rec, agent, step):
        if cl.ticket is None:
            return no_ticket()
        if cl.ticket["status"] != "credentialed":
            return problem(409, "conflict", "Conflict", "the human has not staged a key")
        return json_reply(200, cl.material(agent))

    def complete(rec, agent, step):
        if cl.ticket is None:
            return problem(410, "gone", "Gone", "the Claim ticket is spent, revoked or replaced")
        body = rec.json()
        try:
            cl.check_handover(body, agent)
        except Exception as e:  # noqa: BLE001 - any failure of a check refuses the hand-over
            cl.refusals.append(f"{type(e).__name__}: {e}")
            return problem(422, "validation", "Unprocessable", f"the hand-over does not hold up: {e}")
        answer = cl.complete(body, agent)
        return dropped() if step == "lost" else json_reply(200, answer)

    h("POST", "/claim-ticket", guarded("mint", mint))
    h("GET", "/claim-ticket", guarded("status", status))
    h("DELETE", "/claim-ticket", guarded("revoke", revoke))
    h("GET", "/claim-ticket/material", guarded("material", material))
    h("POST", "/claim-ticket/complete", guarded("complete", complete))
