"""A local vault run from a scenario file: the Credentials of the Account and how the person answers, so that
a walk through brev's main job needs no code of its own. The format is described in scenarios/README.md."""

from __future__ import annotations

import base64
import json

from brevdouble.vault import METHOD_TYPES

from .values import CodeOf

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


TOP_KEYS = ("account", "agent_name", "answers", "credentials")
CREDENTIAL_KEYS = ("name", "addresses", "login", "method", "values", "env", "group", "ask", "answer")


def _states(word, where: str) -> list:
    if not isinstance(word, str) or word not in ANSWERS:
        raise ScenarioError(f"{where}: the answer is one of {', '.join(ANSWERS)}, not {word!r}")
    return list(ANSWERS[word])


def _object(value, where: str, keys=None) -> dict:
    """The value as a JSON object whose keys are among keys (when given)."""
    if not isinstance(value, dict):
        raise ScenarioError(f"{where}: a JSON object is expected, not {_kind(value)}")
    unknown = [k for k in value if keys is not None and k not in keys]
    if unknown:
        raise ScenarioError(f"{where}: unknown key {unknown[0]!r} (the keys are {', '.join(keys)})")
    return value


def _text(value, where: str) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ScenarioError(f"{where}: a non-empty text is expected, not {_kind(value)}")
    return value


def _kind(value) -> str:
    if isinstance(value, str):
        return "an empty text" if not value.strip() else f"the text {value!r}"
    names = {dict: "an object", list: "a list", bool: "true or false", type(None): "null"}
    return names.get(type(value), f"the number {value!r}")


def _seed(value, where: str) -> bytes:
    """The key of a one-time code given as base32 (spaces and case ignored)."""
    words = _text(value, where).replace(" ", "").upper()
    try:
        seed = base64.b32decode(words + "=" * (-len(words) % 8))
    except ValueError:
        seed = b""
    if not seed:
        raise ScenarioError(f"{where}: a one-time code seed is base32 (letters A-Z and digits 2-7), not {value!r}")
    return seed


def _openssh_key(kind, where: str) -> bytes:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    if kind != "ed25519":
        raise ScenarioError(f"{where}: only ed25519 keys are generated, not {kind!r}")
    key = ed25519.Ed25519PrivateKey.generate()
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                             serialization.NoEncryption())


def _no_key_twice(pairs) -> dict:
    out = {}
    for key, value in pairs:
        if key in out:
            raise ScenarioError(f"the key {key!r} stands twice in one object")
        out[key] = value
    return out


class Scenario:
    def __init__(self, lv, data):
        self.lv = lv
        self.data = _object(data, "the scenario", TOP_KEYS)
        for key in ("account", "agent_name"):
            if key in data:
                _text(data[key], key)
        answers = _object(data.get("answers", {}), "answers")
        unknown = set(answers) - set(KINDS)
        if unknown:
            raise ScenarioError(f"answers: the kinds of Ask are {', '.join(KINDS)}, not {', '.join(sorted(unknown))}")
        self.kinds = {kind: _states(answers.get(kind, default), f"answers.{kind}") for kind, default in KINDS.items()}
        self.by_name = {}   # Credential name (case folded) -> the states of every Ask about it
        credentials = data.get("credentials", [])
        if not isinstance(credentials, list):
            raise ScenarioError(f"credentials: a list is expected, not {_kind(credentials)}")
        seen = {}
        for n, cred in enumerate(credentials):
            where = self._check(cred, n)
            folded = cred["name"].casefold()
            if folded in seen:
                raise ScenarioError(f"{where}: the name is taken by credentials[{seen[folded]}] "
                                    "(names are compared without regard to case)")
            seen[folded] = n
        if "account" in data:
            lv.connection.tenant_name = data["account"]
        for cred in credentials:
            self._add(cred)
        lv.writeapprovals.states = self.kinds["writes"]
        lv.writeapprovals.answer_for = lambda intent: self.answer(intent.get("target_name"))
        lv.asks.grant_request_states = self.kinds["grant_requests"]
        lv.asks.grant_request_answer = self.answer

    @staticmethod
    def _check(cred, n: int) -> str:
        """Checks one Credential of the scenario; returns how messages name it."""
        _object(cred, f"credentials[{n}]")
        named = isinstance(cred.get("name"), str) and cred["name"].strip()
        where = f"credential {cred['name']}" if named else f"credentials[{n}]"
        _object(cred, where, CREDENTIAL_KEYS)
        for key in ("name", "method", "login"):
            if key not in cred:
                raise ScenarioError(f"{where}: {key} is required")
            _text(cred[key], f"{where}: {key}")
        fields = METHOD_TYPES.get(cred["method"])
        if fields is None:
            raise ScenarioError(f"{where}: method is one of {', '.join(METHOD_TYPES)}, not {cred['method']!r}")
        addresses = cred.get("addresses", [])
        if not isinstance(addresses, list):
            raise ScenarioError(f"{where}: addresses: a list is expected, not {_kind(addresses)}")
        for i, address in enumerate(addresses):
            _text(address, f"{where}: addresses[{i}]")
        for key in ("values", "env"):
            for field_type, value in _object(cred.get(key, {}), f"{where}: {key}").items():
                if field_type not in fields:
                    raise ScenarioError(f"{where}: {key}: a {cred['method']} has the fields {', '.join(fields)}, "
                                        f"not {field_type!r}")
                if key == "env":
                    _text(value, f"{where}: env.{field_type}")
                elif not isinstance(value, str):
                    Scenario._check_made_value(field_type, value, f"{where}: values.{field_type}")
        if "group" in cred:
            _text(cred["group"], f"{where}: group")
        if "answer" in cred:
            _states(cred["answer"], f"{where}: answer")
        if cred.get("ask") not in (None, "once", "always"):
            raise ScenarioError(f"{where}: ask is once or always, not {cred['ask']!r}")
        return where

    @staticmethod
    def _check_made_value(field_type: str, value, where: str):
        """A value the local vault makes: a one-time code from a seed, or a generated key."""
        made = {"totp": "seed", "ssh-key": "generate"}.get(field_type)
        if made is None:
            raise ScenarioError(f"{where}: the value is a text, not {_kind(value)}")
        _object(value, where, (made,))
        if made not in value:
            raise ScenarioError(f"{where}: {made} is required")
        if made == "seed":
            _seed(value["seed"], f"{where}.seed")
        elif value["generate"] != "ed25519":
            raise ScenarioError(f"{where}.generate: only ed25519 keys are generated, not {value['generate']!r}")

    def _add(self, cred: dict):
        name, login = cred["name"], cred["login"]
        if "answer" in cred:
            self.by_name[name.casefold()] = _states(cred["answer"], f"credential {name}: answer")
        self.lv.asks.add_credential(name, addresses=cred.get("addresses", []), logins={login: [cred["method"]]},
                                    group=cred.get("group"))
        for field_type, value in cred.get("values", {}).items():
            if isinstance(value, dict) and "seed" in value:
                secret = self.lv.values._locate(name, login, field_type)[3]
                self.lv.values.codes[secret.id] = (CodeOf(_seed(value["seed"], name)), 30)
                continue
            where = f"credential {name}: values.{field_type}.generate"
            plain = _openssh_key(value["generate"], where) if isinstance(value, dict) else value.encode()
            self.lv.values.set(name, login, field_type, plain)
        for field_type, env_name in cred.get("env", {}).items():
            self.lv.values.env_names[self.lv.values._locate(name, login, field_type)[3].id] = env_name

    def answer(self, name) -> list | None:
        """The states of an Ask about the named Credential, when the scenario gives that Credential an answer."""
        states = self.by_name.get(name.casefold()) if isinstance(name, str) else None
        return list(states) if states else None

    @classmethod
    def load(cls, lv, path: str) -> "Scenario":
        with open(path, "rb") as f:
            return cls.parse(lv, f.read())

    @classmethod
    def parse(cls, lv, text: bytes) -> "Scenario":
        return cls(lv, json.loads(text.decode("utf-8"), object_pairs_hook=_no_key_twice))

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
