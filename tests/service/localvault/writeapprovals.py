"""Write Approvals: the Ask for a write. POST /write-approvals files one for the proposal brev sends; GET
/write-approvals/{wap} reads it back. The double adds the context the service adds (the Credential's and
login's ids and names, the field's type, a Secret's type) from the vault model, and the test decides, through
this control API, what the person answers:

    wa = lv.writeapprovals
    wa.states = ["pending", "approved"]   # what the next filing and each read of it see in turn (the last one
                                          # stays); "not_required" answers the filing without an id; "paused":
                                          # the person pauses the Agent (lv.pause) instead of answering
    wa.answer_for = lambda intent: [...]  # the states for this intent (as the person is shown it), or None
    wa.reason = "vault locked"            # the reason a "denied" answer carries
    wa.alter = lambda intent: {...}       # the intent the person is shown differs from the one filed
    wa.read_id = "wap_..."                # reads answer under another id
    wa.answer(wap_id, "denied", reason=None)   # move one filed Ask to a state at any time
    wa.filed                              # every WriteAsk: agent, proposal, note, wait, reads, state
    wa.missing_groups = {"Ops"}           # a new Credential's Group that does not exist (404)

A pending Ask read after its expiry is "timed_out", as the service ends an Ask nobody answers.

The write routes of the other areas spend an approval before they change anything:

    intent = wa.spend(agent, body.get("approval_id"), acts=("secret_set",))   # a Reply (problem) when refused

State lives in lv.writeapprovals; every change is made under lv.lock.
"""

from __future__ import annotations

import copy
import datetime as _dt
from dataclasses import dataclass

from brevdouble.encoding import new_id
from http_double.server import Reply, json_reply, problem

KNOWN_ACTS = {"secret_set", "secret_stage", "identity_create", "auth_method_create", "identity_update",
              "auth_method_update", "secret_delete", "auth_method_delete", "identity_delete", "target_delete",
              "target_create", "organize"}


def _rfc3339(t: _dt.datetime) -> str:
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


@dataclass
class WriteAsk:
    id: str
    agent_id: str
    proposal: dict               # what brev filed, without note and wait
    intent: dict                 # the intent the person is shown: the proposal with its context
    note: str | None
    wait: int | None
    expires_at: str
    states: list
    reason: str | None = None
    read_id: str | None = None
    state: str = "pending"
    reads: int = 0
    spent: bool = False

    def record(self, wap_id: str | None = None) -> dict:
        if self.state == "not_required":
            return {"state": self.state, "intent": self.intent}
        out = {"id": wap_id or self.id, "state": self.state, "expires_at": self.expires_at, "intent": self.intent}
        if self.reason and self.state == "denied":
            out["reason"] = self.reason
        return out

    def advance(self):
        if self.states:
            self.state = self.states.pop(0) if len(self.states) > 1 else self.states[0]
        if self.state == "pending" and _rfc3339(_dt.datetime.now(_dt.timezone.utc)) > self.expires_at:
            self.state, self.states = "timed_out", ["timed_out"]


class WriteApprovals:
    def __init__(self, lv):
        self.lv = lv
        self.states: list = ["approved"]
        self.answer_for = None
        self.reason: str | None = None
        self.alter = None
        self.read_id: str | None = None
        self.filed: list[WriteAsk] = []
        self.missing_groups: set = set()
        self.group_ids: dict = {}

    # What the test does.

    def answer(self, wap_id: str, state: str, reason: str | None = None):
        with self.lv.lock:
            ask = self.by_id(wap_id)
            ask.states, ask.state = [state], state
            if reason is not None:
                ask.reason = reason

    def by_id(self, wap_id: str) -> WriteAsk | None:
        return next((a for a in self.filed if a.id == wap_id), None)

    # The context the service adds.

    def _locate(self, key: str, wanted: str):
        for target in self.lv.vault.targets.values():
            if key == "target_id" and target.id == wanted:
                return target, None, None, None
            for ident in target.identities.values():
                if key == "identity_id" and ident.id == wanted:
                    return target, ident, None, None
                for method in ident.methods.values():
                    if key == "auth_method_id" and method.id == wanted:
                        return target, ident, method, None
                    for secret in method.secrets.values():
                        if key == "secret_id" and secret.id == wanted:
                            return target, ident, method, secret
        return None

    def decorate(self, proposal: dict) -> dict | Reply:
        intent = copy.deepcopy(proposal)
        for key in ("secret_id", "auth_method_id", "identity_id", "target_id"):
            wanted = intent.get(key)
            found = self._locate(key, wanted) if isinstance(wanted, str) and wanted else None
            if found is None:
                continue
            target, ident, method, secret = found
            intent.update({"target_id": target.id, "target_name": target.name})
            if ident is not None:
                intent.update({"identity_id": ident.id, "identity_name": ident.name})
            if method is not None:
                intent.update({"auth_method_id": method.id, "auth_method_type": method.method_type})
            if secret is not None:
                intent["secret_type"] = secret.type
            break
        for area in ("graphwrites", "save"):
            if getattr(self.lv, area, None) is not None:
                getattr(self.lv, area).decorate(intent)
        group = intent.get("group")
        if isinstance(group, str):
            if group in self.missing_groups:
                return problem(404, "not_found", "Not found", f"no Group is named {group}",
                               resource="credential_group")
            intent["group"] = {"id": self.group_ids.setdefault(group, new_id("grp")), "name": group}
        return intent

    # Routes.

    def post(self, rec, params, agent):
        body = rec.json()
        if not isinstance(body, dict) or body.get("act") not in KNOWN_ACTS:
            return problem(422, "validation", "Invalid write intent", "the body is no write intent")
        note, wait = body.pop("note", None), body.pop("wait", None)
        with self.lv.lock:
            intent = self.decorate(body)
            if isinstance(intent, Reply):
                return intent
            if self.alter is not None:
                intent = self.alter(copy.deepcopy(intent))
            expires = _dt.datetime.now(_dt.timezone.utc).replace(microsecond=0) + _dt.timedelta(seconds=wait or 900)
            states = (self.answer_for(intent) if self.answer_for else None) or self.states
            ask = WriteAsk(new_id("wap"), agent.id, body, intent, note, wait, _rfc3339(expires), list(states),
                           self.reason, self.read_id)
            ask.advance()
            self.filed.append(ask)
            if ask.state == "paused":
                return self.lv.pause(agent)
            return json_reply(201 if ask.state != "not_required" else 200, ask.record())

    def get(self, rec, params, agent):
        with self.lv.lock:
            ask = self.by_id(params["wap"])
            if ask is None or ask.agent_id != agent.id or ask.state == "not_required":
                return problem(404, "not_found", "Not found", "no such Ask", resource="write_approval")
            ask.reads += 1
            ask.advance()
            if ask.state == "paused":
                return self.lv.pause(agent)
            return json_reply(200, ask.record(ask.read_id))

    # For the write routes.

    def spend(self, agent, approval_id: str | None, acts=None) -> dict | Reply:
        """The approved intent the write is made under, marked used; or the service's refusal. Without an
        approval id only a free write (a filing answered "not_required") of this Agent may be spent."""
        with self.lv.lock:
            if not approval_id:
                ask = next((a for a in self.filed if a.agent_id == agent.id and a.state == "not_required"
                            and not a.spent and (acts is None or a.intent.get("act") in acts)), None)
                if ask is None:
                    return problem(403, "approval_required", "Approval required", "this write needs an Ask")
            else:
                ask = self.by_id(approval_id)
                if ask is None or ask.agent_id != agent.id or (acts is not None and ask.intent.get("act") not in acts):
                    return problem(404, "not_found", "Not found", "no such Ask", resource="write_approval")
                refusals = {"pending": (409, "approval_pending"), "consumed": (409, "approval_consumed"),
                            "denied": (403, "approval_denied"), "timed_out": (410, "approval_timeout")}
                if ask.spent or ask.state in refusals:
                    status, code = refusals["consumed" if ask.spent else ask.state]
                    return problem(status, code, "Refused", f"the Ask is {ask.state}")
                ask.state, ask.states = "consumed", ["consumed"]
            ask.spent = True
            return copy.deepcopy(ask.intent)


def install(lv) -> None:
    lv.writeapprovals = WriteApprovals(lv)
    w = lv.writeapprovals
    lv.double.handle("POST", "/write-approvals", lv.authed(w.post))
    lv.double.handle("GET", "/write-approvals/{wap}", lv.authed(w.get))
