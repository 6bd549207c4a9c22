"""Reads and their Asks: retrievals (handed over, pending, refused), Retrieval Approvals that move through a
scripted sequence of states, Grant Requests, discovery by address and by Group, and the Agent's answers
(GET /agent/grants) page by page.

The person is played by scripts the test sets:

    lv.asks.add_credential("GitHub", addresses=["github.com"], logins={"me": ["password+totp"]}, group="Work")
    lv.asks.allow(agent, "GitHub")                         # an answer (Grant): handed over without an Ask
    lv.asks.allow(agent, "GitHub", ask=["pending", "approved"])  # every read files an Ask whose reads see
                                                                 # these states in turn (the last one stays)
    lv.asks.grant_request_states = ["pending", "approved"]   # what reads of the next Grant Request see
    lv.asks.grant_request_answer = lambda name: [...] or None  # the states for a Grant Request of that name
    lv.asks.grant_request_extra = {"added": {"target": "GitHub"}}
    lv.asks.answers_fault = "repeat" | "endless"           # paging faults of GET /agent/grants
    lv.asks.ask_ids = ["rap_\x1b[2J"]                       # the ids the next Asks are filed under, in turn
    lv.asks.served_names = {"GitHub": "Git\x1b]0;x\x07Hub"}  # the names hand-overs give Credentials and logins
    lv.asks.answer_unstaged = True      # a staged read of a login with nothing staged is answered without a
                                        # candidate (a service that breaks its word) instead of not_found

A state "paused" in a script is the person pausing the Agent instead of answering: the read that meets it, and
every later request of the Agent, is refused with agent_locked (lv.pause). A pending Retrieval Approval read after
its expiry is "timed_out", as the service ends an Ask nobody answers. An answer's Group is its Credential's, moves
included, unless allow() was given one; deleting a Credential or a login (lv.asks.forget) ends its answers.

State lives in lv.asks; every change is made under lv.lock.
"""

from __future__ import annotations

import datetime as _dt
import secrets
import urllib.parse
from dataclasses import dataclass, field

from http_double.server import json_reply, problem


def _now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc).replace(microsecond=0)


def _rfc3339(t: _dt.datetime) -> str:
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def _id(prefix: str) -> str:
    return prefix + "_" + secrets.token_hex(8)


@dataclass
class Credential:
    name: str
    target: object                      # the vault model's Target
    addresses: list = field(default_factory=list)   # "host", "host:port" or "*.domain"
    group: str | None = None


@dataclass
class Answer:
    """A Grant of one Agent as GET /agent/grants lists it."""
    id: str
    agent_id: str
    target: str
    identity: str | None = None
    expires_at: str | None = None
    access: str | None = None
    group: str | None = None
    status: str = "active"
    ask: list | None = None             # states of the Retrieval Approval every read files; None: no Ask
    yes_allows_later: bool = False      # a spent yes ends the Asks of later reads ("Always")
    own_group: bool = False             # group was given for the answer itself; else it is the Credential's

    def record(self, cred: "Credential | None" = None) -> dict:
        out = {"id": self.id, "target": self.target, "status": self.status}
        group = self.group if self.own_group or cred is None else cred.group
        for key, value in (("identity", self.identity), ("expires_at", self.expires_at), ("access", self.access),
                           ("group", group)):
            if value is not None:
                out[key] = value
        return out


@dataclass
class Approval:
    id: str
    agent_id: str
    target: str
    states: list
    expires_at: str
    note: str | None
    wait: int | None
    state: str = "pending"
    asked: tuple = ()                   # (login, Method, field, staged) the Ask is about
    run_group_id: str | None = None     # the run group of the call that filed it

    def is_open(self) -> bool:
        """Not answered yet, and not run out."""
        if self.state == "pending" and _rfc3339(_now()) > self.expires_at:
            self.state, self.states = "timed_out", ["timed_out"]
        return self.state == "pending"

    def read(self) -> dict:
        if self.states:
            self.state = self.states.pop(0) if len(self.states) > 1 else self.states[0]
        if self.state == "pending" and _rfc3339(_now()) > self.expires_at:
            self.state, self.states = "timed_out", ["timed_out"]
        return self.record()

    def record(self) -> dict:
        out = {"id": self.id, "kind": "retrieval", "state": self.state, "expires_at": self.expires_at,
               "target": {"id": "", "name": self.target}}
        if self.run_group_id:
            out["run_group_id"] = self.run_group_id
        return out


def _asked(body: dict) -> tuple:
    """What a retrieval body asks for beside the Credential: (login, Method, field, staged)."""
    return (body.get("identity") or "", body.get("method") or "", body.get("field") or "", bool(body.get("staged")))


@dataclass
class GrantRequest:
    id: str
    agent_id: str
    target: str
    identity: str | None
    note: str
    wait: int | None
    missing: bool
    states: list
    extra: dict
    status: str = "pending"

    def record(self) -> dict:
        out = {"id": self.id, "agent_id": self.agent_id, "status": self.status, "target": self.target,
               "created_at": _rfc3339(_now()), "missing": self.missing}
        if self.identity:
            out["identity"] = self.identity
        if self.status != "pending":
            out.update({k: v for k, v in self.extra.items() if k != "deadline"})
        if "deadline" in self.extra:
            out["deadline"] = self.extra["deadline"]
        return out


class Asks:
    def __init__(self, lv):
        self.lv = lv
        self.credentials: dict[str, Credential] = {}
        self.answers: list[Answer] = []
        self.approvals: dict[str, Approval] = {}
        self.grant_requests: dict[str, GrantRequest] = {}
        self.grant_request_states: list = ["pending"]
        self.grant_request_answer = None   # fn(Credential name) -> the states of its Grant Request, or None
        self.grant_request_extra: dict = {}
        self.answers_page_size = 100
        self.answers_fault: str | None = None
        self.ask_ids: list = []
        self.served_names: dict = {}
        self.answer_unstaged = False

    def new_ask_id(self, prefix: str) -> str:
        return self.ask_ids.pop(0) if self.ask_ids else _id(prefix)

    # What the test sets up.

    def add_credential(self, name: str, addresses=(), logins=None, group: str | None = None) -> Credential:
        """A Credential with logins {name or None: [method type, ...]}."""
        with self.lv.lock:
            target = self.lv.vault.add_target(name)
            for login, methods in (logins or {}).items():
                for method_type in methods:
                    self.lv.vault.add_method(target, login or "", method_type)
            cred = Credential(name, target, list(addresses), group)
            self.credentials[name] = cred
            return cred

    def allow(self, agent, name: str, identity: str | None = None, ask=None, **record) -> Answer:
        """Gives the Agent an answer for the Credential; with ask, every read of it files a Retrieval Approval
        whose reads see those states in turn."""
        with self.lv.lock:
            own_group = "group" in record
            answer = Answer(_id("grant"), agent.id, name, identity, ask=list(ask) if ask else None,
                            own_group=own_group, **record)
            self.answers.append(answer)
            return answer

    def forget(self, target_id: str, identity: str | None = None) -> int:
        """A deleted Credential (or, with identity, one of its logins): it leaves discovery and the answers that
        named it end. Returns how many answers ended."""
        with self.lv.lock:
            cred = next((c for c in self.credentials.values() if c.target.id == target_id), None)
            if cred is None:
                return 0
            if identity is None:
                del self.credentials[cred.name]
            ended = [a for a in self.answers if a.target == cred.name and a.status == "active"
                     and (identity is None or a.identity == identity)]
            self.answers = [a for a in self.answers if a not in ended]
            return len(ended)

    # Routes.

    def answer_of(self, agent_id: str, name: str) -> Answer | None:
        for a in self.answers:
            if a.agent_id == agent_id and a.target == name and a.status == "active":
                return a
        return None

    def retrieval(self, cred: Credential, identity: str | None, agent=None, method=None, staged: bool = False) -> dict:
        """The hand-over record: the Credential's first matching login and the given method (else its first),
        with the reading Agent's sealed values (or, staged, its candidates alone)."""
        ident = next((i for i in cred.target.identities.values() if identity in (None, "", i.name)), None)
        served = self.served_names.get
        out = {"target": {"id": cred.target.id, "name": served(cred.name, cred.name)}, "secrets": {},
               "secret_meta": {}}
        if ident is not None:
            out["identity"] = {"id": ident.id, "name": served(ident.name, ident.name)}
            method = method or next(iter(ident.methods.values()), None)
            if method is not None:
                out["auth_method"] = {"id": method.id, "type": method.method_type}
                values = getattr(self.lv, "values", None)
                if values is not None and agent is not None:
                    key = ("staged_meta", "staged") if staged else ("secret_meta", "secrets")
                    out[key[0]], out[key[1]] = values.entries(agent, method, staged)
        return out

    def select(self, cred: Credential, body: dict, agent):
        """The login and Methods the body selects (by "method", else by "field"), or the service's refusal: a login
        or Method that does not exist, nothing staged where the staged value is asked for, a login of several
        Methods asked for without either (with the choices among its Methods)."""
        identity, method_type, field = body.get("identity"), body.get("method"), body.get("field")
        ident = next((i for i in cred.target.identities.values() if identity in (None, "", i.name)), None)
        if ident is None:
            detail = f"{cred.name} has no login named {identity}" if identity else f"{cred.name} has no login"
            return problem(404, "not_found", "Not found", detail, resource="identity")
        methods = [m for m in ident.methods.values()
                   if (not method_type or m.method_type == method_type) and (not field or field in m.secrets)]
        if (method_type or field) and not methods:
            return problem(404, "not_found", "Not found", "no such Method", resource="auth_method")
        if not methods:
            return problem(404, "not_found", "Not found", f"the login {ident.name} holds no field",
                           resource="auth_method")
        if not method_type and not field and len(methods) > 1:
            choices = [{"identity": ident.name, "method": m.method_type} for m in methods]
            return problem(409, "ambiguous_selection", "Ambiguous", "the login holds several Methods",
                           among="field", choices=choices)
        values = getattr(self.lv, "values", None)
        if body.get("staged") and values is not None and not self.answer_unstaged \
                and not values.has_staged(methods[0], field):
            return problem(404, "not_found", "Not found", f"the login {ident.name} holds no staged value",
                           resource="staged_version")
        return ident, methods[0]

    def hand_over(self, cred: Credential, body: dict, agent):
        """The retrieval of the login and Method the body selects."""
        runs = getattr(self.lv, "runs", None)
        refused = runs.refusal(body) if runs is not None else None
        if refused is not None:
            return refused
        selected = self.select(cred, body, agent)
        if not isinstance(selected, tuple):
            return selected
        ident, method = selected
        if runs is not None:
            runs.note(agent, cred, body)
        return json_reply(200, self.retrieval(cred, ident.name, agent, method, bool(body.get("staged"))))

    def post_retrievals(self, rec, params, agent):
        body = rec.json()
        name, approval_id = body.get("target", ""), body.get("approval_id")
        with self.lv.lock:
            cred = self.credentials.get(name)
            if cred is None:
                return problem(404, "not_found", "Not found", f"no Credential is named {name}", resource="target")
            answer = self.answer_of(agent.id, name)
            if answer is None:
                return problem(403, "no_grant", "No Grant", "this Agent has no Grant for the Credential")
            if approval_id:
                return self.spend(agent, cred, body, approval_id)
            if answer.ask:
                return self.file_or_join(cred, body, agent, answer)
            return self.hand_over(cred, body, agent)

    def file_or_join(self, cred: Credential, body: dict, agent, answer: Answer):
        """An Ask for the retrieval: the open one of the same Agent for the same Credential, login, Method, field
        and staged switch is joined (a command run again); else a new one is filed, under the call's run group."""
        selected = self.select(cred, body, agent)
        if not isinstance(selected, tuple):
            return selected
        runs = getattr(self.lv, "runs", None)
        refused = runs.refusal(body) if runs is not None else None
        if refused is not None:
            return refused
        asked = _asked(body)
        approval = next((a for a in self.approvals.values()
                         if (a.agent_id, a.target, a.asked) == (agent.id, cred.name, asked) and a.is_open()), None)
        if approval is None:
            wait = body.get("wait")
            expires = _now() + _dt.timedelta(seconds=wait or 900)
            approval = Approval(self.new_ask_id("rap"), agent.id, cred.name, list(answer.ask), _rfc3339(expires),
                                body.get("note"), wait, asked=asked, run_group_id=body.get("run_group_id"))
            self.approvals[approval.id] = approval
        return json_reply(202, {"approval_id": approval.id, "expires_at": approval.expires_at, "state": "pending"})

    def spend(self, agent, cred, body, approval_id):
        approval = self.approvals.get(approval_id)
        if approval is None or approval.agent_id != agent.id or approval.target != cred.name:
            return problem(404, "not_found", "Not found", "no such Ask", resource="retrieval_approval")
        refusals = {"pending": (409, "approval_pending"), "consumed": (409, "approval_consumed"),
                    "denied": (403, "approval_denied"), "timed_out": (410, "approval_timeout")}
        if approval.state in refusals:
            status, code = refusals[approval.state]
            return problem(status, code, "Refused", f"the Ask is {approval.state}")
        approval.state, approval.states = "consumed", ["consumed"]
        answer = self.answer_of(agent.id, cred.name)
        if answer is not None and answer.yes_allows_later:   # the person answered "Always"
            answer.ask = None
        return self.hand_over(cred, body, agent)

    def get_approval(self, rec, params, agent):
        with self.lv.lock:
            approval = self.approvals.get(params["rap"])
            if approval is None or approval.agent_id != agent.id:
                return problem(404, "not_found", "Not found", "no such Ask", resource="retrieval_approval")
            record = approval.read()
            if approval.state == "paused":
                return self.lv.pause(agent)
            return json_reply(200, record)

    def post_grant_requests(self, rec, params, agent):
        body = rec.json()
        with self.lv.lock:
            name, identity = body.get("target", ""), body.get("identity")
            for gr in self.grant_requests.values():
                if (gr.agent_id, gr.target, gr.identity, gr.status) == (agent.id, name, identity, "pending"):
                    return json_reply(200, gr.record())
            missing = bool(body.get("ask_if_missing")) and name not in self.credentials
            states = (self.grant_request_answer(name) if self.grant_request_answer else None) \
                or self.grant_request_states
            gr = GrantRequest(self.new_ask_id("greq"), agent.id, name, identity, body.get("note", ""),
                              body.get("wait"), missing, list(states), dict(self.grant_request_extra))
            self.grant_requests[gr.id] = gr
            paused = self.advance(gr, agent)
            return paused or json_reply(201, gr.record())

    def advance(self, gr: GrantRequest, agent):
        """The next state of the Grant Request's script; a yes gives the Agent its answer (and what the person
        added) with the Credential's values shared with it; the person pausing the Agent is its refusal."""
        if gr.status != "pending":
            return None
        gr.status = gr.states.pop(0) if len(gr.states) > 1 else gr.states[0]
        if gr.status == "paused":
            return self.lv.pause(agent)
        if gr.status != "approved":
            return None
        added = gr.extra.get("added")
        name = added["target"] if added else gr.target
        if name not in self.credentials:
            if not added:   # a yes that added nothing: there is still no such Credential to answer for
                return None
            self.add_credential(name, logins={added.get("identity"): ["password"]})
        self.allow(agent, name, added.get("identity") if added else gr.identity)
        values = getattr(self.lv, "values", None)
        if values is not None:
            values.share(name, agent)
        return None

    def get_grant_request(self, rec, params, agent):
        with self.lv.lock:
            gr = self.grant_requests.get(params["greq"])
            if gr is None or gr.agent_id != agent.id:
                return problem(404, "not_found", "Not found", "no such Ask", resource="grant_request")
            paused = self.advance(gr, agent)
            return paused or json_reply(200, gr.record())

    def get_discovery(self, rec, params, agent):
        query = urllib.parse.parse_qs(rec.query, keep_blank_values=True)
        with self.lv.lock:
            if "group" in query:
                group = query["group"][0]
                found = [c for c in self.credentials.values() if c.group == group]
            else:
                host = query.get("host", [""])[0]
                if "://" in host or "/" in host or host.startswith("*"):
                    return problem(400, "validation", "Invalid address",
                                   "the address is one host or host:port, not a URL or a wildcard")
                found = [c for c in self.credentials.values() if any(_matches(a, host) for a in c.addresses)]
            return json_reply(200, {"matches": [self.match(c, agent) for c in found]})

    def match(self, cred: Credential, agent) -> dict:
        out = {"granted": self.answer_of(agent.id, cred.name) is not None,
               "target": {"id": cred.target.id, "name": cred.name}}
        if out["granted"]:
            out["identities"] = [
                {"id": i.id, "name": i.name or None,
                 "auth_methods": [{"id": m.id, "type": m.method_type, "secret_types": list(m.secrets)}
                                  for m in i.methods.values()]}
                for i in cred.target.identities.values()]
        return out

    def get_answers(self, rec, params, agent):
        query = urllib.parse.parse_qs(rec.query)
        cursor = query.get("cursor", [""])[0]
        with self.lv.lock:
            mine = [a.record(self.credentials.get(a.target)) for a in self.answers if a.agent_id == agent.id]
            if self.answers_fault == "repeat":
                return json_reply(200, {"items": mine[:1], "next_cursor": cursor or "c1"})
            if self.answers_fault == "endless":
                return json_reply(200, {"items": [], "next_cursor": f"c{int(cursor[1:] or 0) + 1}"})
            start = int(cursor) if cursor else 0
            page = mine[start:start + self.answers_page_size]
            end = start + len(page)
            return json_reply(200, {"items": page, "next_cursor": str(end) if end < len(mine) else None})


def _matches(address: str, host: str) -> bool:
    """Whether a saved address (host, host:port or *.domain) covers the asked host (host or host:port); a port
    left out matches any port."""
    a_host, _, a_port = address.lower().partition(":")
    h_host, _, h_port = host.lower().partition(":")
    if a_port and h_port and a_port != h_port:
        return False
    if a_host.startswith("*."):
        return h_host.endswith(a_host[1:]) and h_host != a_host[2:]
    return a_host == h_host


def install(lv) -> None:
    lv.asks = Asks(lv)
    a = lv.asks
    lv.double.handle("POST", "/retrievals", lv.authed(a.post_retrievals))
    lv.double.handle("GET", "/retrieval-approvals/{rap}", lv.authed(a.get_approval))
    lv.double.handle("POST", "/grant-requests", lv.authed(a.post_grant_requests))
    lv.double.handle("GET", "/grant-requests/{greq}", lv.authed(a.get_grant_request))
    lv.double.handle("GET", "/discovery", lv.authed(a.get_discovery))
    lv.double.handle("GET", "/agent/grants", lv.authed(a.get_answers))
