"""A local vault run from a scenario file: the Credentials of the Account and how the person answers, so that
a walk through brev's main job needs no code of its own. The format is described in scenarios/README.md."""

from __future__ import annotations

import json

from brevdouble.vault import METHOD_TYPES

from .values import CodeOf, seed_of

# The states an Ask's reads see for each answer of the person: one check of brev's sees it pending (a short
# pause), then the answer. "never" stays pending until the Ask runs out; "pause" is the person pausing the Agent.
ANSWERS = {
    "yes": ["pending", "approved"],
    "no": ["pending", "denied"],
    "never": ["pending"],
    "pause": ["pending", "paused"],
}
KINDS = {"reads": "yes", "writes": "yes", "grant_requests": "never"}   # each kind of Ask and its default answer


class ScenarioError(ValueError):
    """A scenario file that does not say what the local vault needs; the message names the place."""


def _states(word, where: str) -> list:
    if word not in ANSWERS:
        raise ScenarioError(f"{where}: the answer is one of {', '.join(ANSWERS)}, not {word!r}")
    return list(ANSWERS[word])


def _openssh_key(kind: str) -> bytes:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    if kind != "ed25519":
        raise ScenarioError(f"only ed25519 keys are generated, not {kind}")
    key = ed25519.Ed25519PrivateKey.generate()
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                             serialization.NoEncryption())


class Scenario:
    def __init__(self, lv, data: dict):
        self.lv = lv
        self.data = data
        answers = data.get("answers", {})
        unknown = set(answers) - set(KINDS)
        if unknown:
            raise ScenarioError(f"answers: the kinds of Ask are {', '.join(KINDS)}, not {', '.join(sorted(unknown))}")
        self.kinds = {kind: _states(answers.get(kind, default), f"answers.{kind}") for kind, default in KINDS.items()}
        self.by_name = {}   # Credential name (case folded) -> the states of every Ask about it
        if "account" in data:
            lv.connection.tenant_name = data["account"]
        for cred in data.get("credentials", []):
            self._add(cred)
        lv.writeapprovals.states = self.kinds["writes"]
        lv.writeapprovals.answer_for = lambda intent: self.answer(intent.get("target_name"))
        lv.asks.grant_request_states = self.kinds["grant_requests"]
        lv.asks.grant_request_answer = self.answer

    def _add(self, cred: dict):
        for key in ("name", "method"):
            if not isinstance(cred.get(key), str):
                raise ScenarioError(f"credential {cred.get('name', '?')}: {key} is required")
        name, login = cred["name"], cred.get("login", "")
        fields = METHOD_TYPES.get(cred["method"])
        if fields is None:
            raise ScenarioError(f"credential {name}: method is one of {', '.join(METHOD_TYPES)}, "
                                f"not {cred['method']!r}")
        for field_type in list(cred.get("values", {})) + list(cred.get("env", {})):
            if field_type not in fields:
                raise ScenarioError(f"credential {name}: a {cred['method']} has the fields {', '.join(fields)}, "
                                    f"not {field_type!r}")
        if "answer" in cred:
            self.by_name[name.casefold()] = _states(cred["answer"], f"credential {name}: answer")
        if cred.get("ask") not in (None, "once", "always"):
            raise ScenarioError(f"credential {name}: ask is once or always, not {cred['ask']!r}")
        self.lv.asks.add_credential(name, addresses=cred.get("addresses", []), logins={login: [cred["method"]]},
                                    group=cred.get("group"))
        for field_type, value in cred.get("values", {}).items():
            if isinstance(value, dict) and "seed" in value:
                secret = self.lv.values._locate(name, login, field_type)[3]
                self.lv.values.codes[secret.id] = (CodeOf(seed_of(value["seed"].encode())), 30)
                continue
            plain = _openssh_key(value["generate"]) if isinstance(value, dict) else value.encode()
            self.lv.values.set(name, login, field_type, plain)
        for field_type, env_name in cred.get("env", {}).items():
            self.lv.values.env_names[self.lv.values._locate(name, login, field_type)[3].id] = env_name

    def answer(self, name) -> list | None:
        """The states of an Ask about the named Credential, when the scenario gives that Credential an answer."""
        states = self.by_name.get(name.casefold()) if isinstance(name, str) else None
        return list(states) if states else None

    @classmethod
    def load(cls, lv, path: str) -> "Scenario":
        with open(path, encoding="utf-8") as f:
            return cls(lv, json.load(f))

    def open_link(self, link: str):
        """The person opens a connect link: approves it, then answers the new Agent's reads as scripted."""
        flow = self.lv.connection.approve(link, name=self.data.get("agent_name", "demo agent"))
        self.welcome(flow.agent)
        return flow

    def welcome(self, agent):
        """A new Agent gets an answer for every Credential, with its values shared with it."""
        for cred in self.data.get("credentials", []):
            name = cred["name"]
            self.lv.values.share(name, agent)
            ask = cred.get("ask")
            states = (self.answer(name) or self.kinds["reads"]) if ask else None
            answer = self.lv.asks.allow(agent, name, ask=states)
            if ask == "always":
                answer.yes_allows_later = True
