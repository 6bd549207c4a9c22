"""Organizing: the Agent's organizing window and the Groups the Credentials are sorted into.

GET /agent/organizing answers the view (the window's end, every Group with how many Credentials it holds, every
Credential with its addresses and Group id) while the Agent's window is open, and refuses with
"organizing_required" otherwise. The window opens when the person says yes to a write Ask to organize (act
"organize", filed through writeapprovals.py): the next read of the view after that Ask was approved spends it and
opens the window for 15 minutes. The Group routes (POST /agent/organizing/groups, PATCH and DELETE
/agent/organizing/groups/{grp}, PUT /agent/organizing/targets/{tgt}/group) work only inside the window.

The Credentials are those of lv.asks (their `group` is the Group's name, kept in step here, so that discovery
by Group sees what organizing did). What the test sets:

    org = lv.organizing
    org.open(agent)                 # the window is open now (15 minutes)
    org.add_group("Work")           # a Group (also made for any Group name a Credential of lv.asks carries)
    org.member[target_id] = "grp_x" # a Credential's Group id as the service has it (may name no Group)
    org.yes_opens = False           # an approved Ask no longer opens the window (it ended before brev read)
    org.close_before_write = 1      # the next N Group writes find the window just closed
    org.created, org.renamed, org.deleted, org.moved   # what the Group routes did, in order

State lives in lv.organizing; every change is made under lv.lock.
"""

from __future__ import annotations

import datetime as _dt
import unicodedata
from dataclasses import dataclass

from brevdouble.encoding import new_id
from http_double.server import json_reply, problem, Reply

WINDOW = _dt.timedelta(minutes=15)


def _now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc).replace(microsecond=0)


def _rfc3339(t: _dt.datetime) -> str:
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def same_name(a: str, b: str) -> bool:
    """Names compare as the service compares them: NFC forms equal ignoring case."""
    return unicodedata.normalize("NFC", a).casefold() == unicodedata.normalize("NFC", b).casefold()


@dataclass
class Group:
    id: str
    name: str


class Organizing:
    def __init__(self, lv):
        self.lv = lv
        self.windows: dict[str, _dt.datetime] = {}   # Agent id -> end of its window
        self.groups: list[Group] = []
        self.member: dict[str, str | None] = {}      # target id -> group id (None: no Group)
        self.opened: set[str] = set()                # ids of the organize Asks that opened a window
        self.yes_opens = True
        self.close_before_write = 0
        self.reads = 0
        self.created: list[str] = []
        self.renamed: list[tuple[str, str]] = []
        self.deleted: list[str] = []
        self.moved: list[tuple[str, str | None]] = []

    # What the test does.

    def open(self, agent, until: _dt.datetime | None = None):
        with self.lv.lock:
            end = until or _now() + WINDOW
            self.windows[agent.id] = end
            state = getattr(self.lv, "connection", None)
            if state is not None:
                state.agent_state.setdefault(agent.id, {})["organizing_until"] = _rfc3339(end)

    def close(self, agent):
        with self.lv.lock:
            self.windows.pop(agent.id, None)
            state = getattr(self.lv, "connection", None)
            if state is not None:
                state.agent_state.get(agent.id, {}).pop("organizing_until", None)

    def add_group(self, name: str) -> Group:
        with self.lv.lock:
            found = next((g for g in self.groups if g.name == name), None)
            if found is None:
                found = Group(new_id("grp"), name)
                self.groups.append(found)
            return found

    def group_by_id(self, group_id: str | None) -> Group | None:
        return next((g for g in self.groups if g.id == group_id), None)

    # The window.

    def _open_by_yes(self, agent):
        """Spends an organize Ask of this Agent that was approved since the last read, opening the window."""
        wa = getattr(self.lv, "writeapprovals", None)
        for ask in (wa.filed if wa else []):
            if (ask.agent_id != agent.id or ask.intent.get("act") != "organize" or ask.id in self.opened
                    or ask.state not in ("approved", "consumed")):
                continue
            self.opened.add(ask.id)
            ask.state, ask.states, ask.spent = "consumed", ["consumed"], True
            if self.yes_opens:
                self.open(agent)

    def is_open(self, agent) -> bool:
        self._open_by_yes(agent)
        end = self.windows.get(agent.id)
        return end is not None and end > _now()

    def refusal(self, agent) -> Reply | None:
        if self.is_open(agent):
            return None
        return problem(403, "organizing_required", "Organizing required",
                       "this Agent may not organize the Credentials now")

    def write_refusal(self, agent) -> Reply | None:
        if self.close_before_write > 0:
            self.close_before_write -= 1
            self.close(agent)
        return self.refusal(agent)

    # The view.

    def _sync(self):
        """Every Group name a Credential carries is a Group; a Credential's Group id follows its Group name
        until organizing moved it."""
        for cred in self.lv.asks.credentials.values():
            if cred.target.id in self.member:
                continue
            self.member[cred.target.id] = self.add_group(cred.group).id if cred.group else None

    def _credentials(self):
        return list(self.lv.asks.credentials.values())

    def group_record(self, g: Group) -> dict:
        held = sum(1 for c in self._credentials() if self.member.get(c.target.id) == g.id)
        return {"id": g.id, "name": g.name, "targets": held}

    def credential_record(self, cred) -> dict:
        return {"id": cred.target.id, "name": cred.name, "matchers": list(cred.addresses) or None,
                "group_id": self.member.get(cred.target.id)}

    def _set_group(self, cred, group: Group | None):
        self.member[cred.target.id] = group.id if group else None
        cred.group = group.name if group else None

    # Routes.

    def get_view(self, rec, params, agent):
        with self.lv.lock:
            self.reads += 1
            refused = self.refusal(agent)
            if refused is not None:
                return refused
            self._sync()
            return json_reply(200, {"until": _rfc3339(self.windows[agent.id]),
                                    "groups": [self.group_record(g) for g in self.groups],
                                    "credentials": [self.credential_record(c) for c in self._credentials()]})

    def _name_of(self, rec) -> str | Reply:
        body = rec.json()
        name = body.get("name") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name.strip() or len(name.encode("utf-16-le")) // 2 > 40:
            return problem(422, "validation", "Invalid Group name", "a Group name is 1 to 40 characters")
        return name

    def _taken(self, name: str, but: str | None = None) -> Reply | None:
        if any(same_name(g.name, name) and g.id != but for g in self.groups):
            return problem(409, "conflict", "Conflict", "a Group of that name exists", resource="credential_group")
        return None

    def _no_group(self) -> Reply:
        return problem(404, "not_found", "Not found", "no such Group", resource="credential_group")

    def post_group(self, rec, params, agent):
        with self.lv.lock:
            refused = self.write_refusal(agent)
            if refused is not None:
                return refused
            name = self._name_of(rec)
            if isinstance(name, Reply):
                return name
            taken = self._taken(name)
            if taken is not None:
                return taken
            self._sync()
            g = self.add_group(name)
            self.created.append(name)
            return json_reply(201, self.group_record(g))

    def patch_group(self, rec, params, agent):
        with self.lv.lock:
            refused = self.write_refusal(agent)
            if refused is not None:
                return refused
            self._sync()
            g = self.group_by_id(params["grp"])
            if g is None:
                return self._no_group()
            name = self._name_of(rec)
            if isinstance(name, Reply):
                return name
            taken = self._taken(name, but=g.id)
            if taken is not None:
                return taken
            self.renamed.append((g.name, name))
            g.name = name
            for cred in self._credentials():
                if self.member.get(cred.target.id) == g.id:
                    cred.group = name
            return json_reply(200, self.group_record(g))

    def delete_group(self, rec, params, agent):
        with self.lv.lock:
            refused = self.write_refusal(agent)
            if refused is not None:
                return refused
            self._sync()
            g = self.group_by_id(params["grp"])
            if g is None:
                return self._no_group()
            for cred in self._credentials():
                if self.member.get(cred.target.id) == g.id:
                    self._set_group(cred, None)
            self.groups.remove(g)
            self.deleted.append(g.name)
            return Reply(204)

    def put_target_group(self, rec, params, agent):
        with self.lv.lock:
            refused = self.write_refusal(agent)
            if refused is not None:
                return refused
            self._sync()
            cred = next((c for c in self._credentials() if c.target.id == params["tgt"]), None)
            if cred is None:
                return problem(404, "not_found", "Not found", "no such Credential", resource="target")
            body = rec.json()
            if not isinstance(body, dict) or "group_id" not in body:
                return problem(422, "validation", "Invalid body", "group_id is required (null for none)")
            group = None
            if body["group_id"] is not None:
                group = self.group_by_id(body["group_id"])
                if group is None:
                    return self._no_group()
            self._set_group(cred, group)
            self.moved.append((cred.name, group.name if group else None))
            return json_reply(200, self.credential_record(cred))


def install(lv) -> None:
    lv.organizing = Organizing(lv)
    o = lv.organizing
    lv.double.handle("GET", "/agent/organizing", lv.authed(o.get_view))
    lv.double.handle("POST", "/agent/organizing/groups", lv.authed(o.post_group))
    lv.double.handle("PATCH", "/agent/organizing/groups/{grp}", lv.authed(o.patch_group))
    lv.double.handle("DELETE", "/agent/organizing/groups/{grp}", lv.authed(o.delete_group))
    lv.double.handle("PUT", "/agent/organizing/targets/{tgt}/group", lv.authed(o.put_target_group))
