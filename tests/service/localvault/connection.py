"""The Agent's connection: the device flow of `brev connect`, whoami (GET /agent/self) and the vault signing
keys (GET /vault/signing-keys) with the real links of the vault model's key versions.

The person is played by the test, from the link brev prints:

    flow = lv.connection.approve(link)                 # checks the agent-key proof, then lets the next poll
                                                       # collect an Agent and its token
    lv.connection.approve(link, proof="wrong")         # a signing-key proof over another key ("none": absent)
    lv.connection.approve(link, version_moved=True)    # the proof names a version the list no longer serves
    lv.connection.deny(link)
    lv.connection.expire(link)                         # the service says the code ran out
    lv.connection.start_overrides = {"interval": 1}    # members of the next start answer
    lv.connection.poll_faults = ["drop", "pending"]    # what the next polls see before the real answer

Whoami and signing keys:

    lv.connection.agent_state[agent.id] = {"status": "locked", "read_only": True, ...}   # members of `agent`
    lv.connection.pending_recovery = {...}             # the whoami answer's pending_recovery
    lv.connection.headers = [("Brevane-Pending-Recovery", "...")]   # added to every answer of this area
    lv.connection.signing_keys = [...]                 # a served list of its own (broken chains)
    lv.connection.successor = ("tok", 3)               # the next authed answer hands out this successor

State lives in lv.connection; every change is made under lv.lock.
"""

from __future__ import annotations

import base64
import secrets
import time
import urllib.parse
from dataclasses import dataclass, field

from brevdouble.connect import (connect_signing_key_proof, secret_from_fragment,
                                verify_connect_agent_key_proof)
from brevdouble.vault import Principal
from http_double.server import Reply, json_reply, problem

# How long a poll that finds no answer yet is held, so that a client on a fast clock does not spin.
PENDING_HOLD = 0.05


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


@dataclass
class Flow:
    device_code: str
    user_code: str
    public_key: bytes
    agent_key_proof: bytes | None
    fingerprint: dict
    suggested_name: str
    state: str = "pending"          # pending, approved, denied, expired, collected
    proof: str = "good"             # good, wrong, none
    version_moved: bool = False
    agent: Principal | None = None
    token: str = ""
    name: str = ""
    link: str = ""


@dataclass
class Connection:
    lv: object
    flows: dict = field(default_factory=dict)             # device code -> Flow
    start_overrides: dict = field(default_factory=dict)
    poll_faults: list = field(default_factory=list)
    agent_state: dict = field(default_factory=dict)       # agent id -> members of the Agent record
    pending_recovery: dict | None = None
    headers: list = field(default_factory=list)
    signing_keys: list | None = None
    successor: tuple | None = None
    tenant_name: str = "Acme Household"

    # ---- The person.

    def flow_for(self, link: str) -> Flow:
        url = urllib.parse.urlsplit(link)
        code = url.path.rsplit("/", 1)[-1]
        with self.lv.lock:
            for flow in self.flows.values():
                if flow.user_code == code:
                    return flow
        raise KeyError(f"no flow for {link}")

    def approve(self, link: str, name: str = "laptop agent", proof: str = "good",
                version_moved: bool = False) -> Flow:
        flow = self.flow_for(link)
        fragment = urllib.parse.urlsplit(link).fragment
        secret = secret_from_fragment(fragment)
        if not verify_connect_agent_key_proof(secret, flow.agent_key_proof or b"", flow.public_key):
            raise AssertionError("the agent-key proof does not verify for the key the service was sent")
        with self.lv.lock:
            agent = Principal(flow.agent.id if flow.agent else _agent_id(), b"", flow.public_key)
            self.lv.vault.agents[agent.id] = agent
            flow.agent, flow.name, flow.proof, flow.version_moved = agent, name, proof, version_moved
            flow.token = self.lv.new_token(agent)
            self.agent_state.setdefault(agent.id, {})["display_name"] = name
            flow.secret = secret
            flow.state = "approved"
        return flow

    def deny(self, link: str):
        with self.lv.lock:
            self.flow_for(link).state = "denied"

    def expire(self, link: str):
        with self.lv.lock:
            self.flow_for(link).state = "expired"

    # ---- Routes.

    def _reply(self, reply: Reply) -> Reply:
        with self.lv.lock:
            extra = list(self.headers)
            if self.successor is not None:
                token, generation = self.successor
                self.successor = None
                extra.append(("Brevane-Successor-Token", token))
                if generation is not None:
                    extra.append(("Brevane-Successor-Generation", str(generation)))
        return Reply(reply.status, list(reply.headers) + extra, reply.body, reply.delay, reply.drop)

    def start(self, rec, params):
        body = rec.json()
        flow = Flow(device_code=secrets.token_urlsafe(24), user_code=secrets.token_hex(4).upper(),
                    public_key=base64.b64decode(body["public_key"]),
                    agent_key_proof=base64.b64decode(body["agent_key_proof"]) if "agent_key_proof" in body else None,
                    fingerprint=body.get("fingerprint", {}), suggested_name=body.get("suggested_name", ""))
        origin = self.lv.url.rsplit("/api", 1)[0]
        answer = {"device_code": flow.device_code, "user_code": flow.user_code,
                  "verification_uri": origin + "/connect",
                  "verification_uri_complete": origin + "/connect/" + flow.user_code,
                  "interval": 5, "expires_in": 900}
        with self.lv.lock:
            answer.update(self.start_overrides)
            flow.link = answer["verification_uri_complete"]
            self.flows[flow.device_code] = flow
        return json_reply(200, answer)

    def poll(self, rec, params):
        body = rec.json()
        with self.lv.lock:
            fault = self.poll_faults.pop(0) if self.poll_faults else None
            flow = self.flows.get(body.get("device_code"))
        if fault == "drop":
            return Reply(drop=True)
        if fault == "pending" or fault is None and flow is not None and flow.state == "pending":
            time.sleep(PENDING_HOLD)
            return problem(400, "authorization_pending", "Authorization pending")
        if fault is not None:
            return problem(400, fault, fault)
        if flow is None or flow.state == "collected" or base64.b64decode(body.get("public_key", "")) != flow.public_key:
            return problem(400, "enrollment_token_invalid", "Unknown device code")
        if flow.state == "denied":
            return problem(403, "enrollment_denied", "The person pressed No")
        if flow.state == "expired":
            return problem(400, "enrollment_expired", "The code ran out")
        with self.lv.lock:
            flow.state = "collected"
        return json_reply(200, self._success(flow))

    def _success(self, flow: Flow) -> dict:
        tenant = self.lv.vault.tenant
        active = tenant.active
        version = active.version + (1 if flow.version_moved else 0)
        signing_key = active.signing_public_key
        if flow.proof == "wrong":
            signing_key = bytes(32)
        out = {"agent": self.agent_record(flow.agent, flow.name), "agent_token": flow.token,
               "tenant": {"id": tenant.id, "display_name": self.tenant_name}}
        if flow.proof != "none":
            out["signing_key_proof"] = b64(connect_signing_key_proof(
                flow.secret, tenant.id, version, signing_key, flow.agent.id, flow.public_key))
            out["signing_key_version"] = version
        return out

    def agent_record(self, agent: Principal, name: str = "") -> dict:
        record = {"id": agent.id, "display_name": name or "agent " + agent.id[-4:], "status": "active"}
        with self.lv.lock:
            record.update({k: v for k, v in self.agent_state.get(agent.id, {}).items() if k != "refuse"})
        return record

    def whoami(self, rec, params, agent):
        with self.lv.lock:
            state = self.agent_state.get(agent.id, {})
            refusal = state.get("refuse")
        if refusal:
            return self._reply(problem(401 if refusal != "agent_locked" else 403, refusal, refusal))
        answer = {"agent": self.agent_record(agent),
                  "tenant": {"id": self.lv.vault.tenant.id, "display_name": self.tenant_name}}
        if self.pending_recovery is not None:
            answer["pending_recovery"] = self.pending_recovery
        return self._reply(json_reply(200, answer))

    def served_keys(self) -> list:
        with self.lv.lock:
            if self.signing_keys is not None:
                return self.signing_keys
        tenant = self.lv.vault.tenant
        top = max(tenant.versions)
        out = []
        for n, v in sorted(tenant.versions.items()):
            entry = {"active": n == top, "key_version": n, "signing_public_key": b64(v.signing_public_key),
                     "tenant_public_key": b64(v.public_key)}
            if v.link:
                entry["signing_link"] = b64(v.link)
            out.append(entry)
        return out

    def get_signing_keys(self, rec, params, agent):
        return self._reply(json_reply(200, {"signing_keys": self.served_keys()}))


def _agent_id() -> str:
    from brevdouble.encoding import new_id
    return new_id("agt")


def install(lv) -> None:
    c = Connection(lv)
    lv.connection = c
    lv.double.handle("POST", "/agent/enrollment/device", c.start)
    lv.double.handle("POST", "/agent/enrollment/device/poll", c.poll)
    lv.double.handle("GET", "/agent/self", lv.authed(c.whoami))
    lv.double.handle("GET", "/vault/signing-keys", lv.authed(c.get_signing_keys))
