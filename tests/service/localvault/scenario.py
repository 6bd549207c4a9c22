"""A local vault run from a scenario file: the Credentials of the Account and how the person answers, so that
a walk through brev's main job needs no code of its own.

    {
      "account": "Acme Household",
      "agent_name": "demo agent",
      "credentials": [
        {"name": "GitHub", "addresses": ["github.com"], "login": "octo", "method": "password+totp",
         "values": {"password": "...", "totp": {"seed": "JBSWY3DPEHPK3PXP"}}, "ask": "once",
         "env": {"password": "GITHUB_PASSWORD", "totp": "GITHUB_TOTP"}},
        {"name": "deploy-key", "login": "deploy", "method": "ssh-key", "values": {"ssh-key": {"generate": "ed25519"}}}
      ]
    }

"values" maps a field to its text, to {"seed": base32} for a one-time code computed at each read, or to
{"generate": "ed25519"} for a fresh OpenSSH private key; "env" maps a field to the variable it goes in under
`brev run`. "ask" is how the person treats reads: absent, allowed in advance; "once", every read files an Ask
answered yes after a short pause; "always", the first read files an Ask whose yes allows the later reads too.
"writes": "ask" has every write Ask (a save, a rotation) answered yes after a short pause (absent: at once), and
"grant_requests": "yes" has the person say yes to an Agent asking for a Credential it holds no answer for (one
it saved itself, say) after a short pause (absent: never answered).

The person approves the device flows of the links it is handed (one per line on stdin, as brev prints
them); each new Agent gets an answer for every Credential, with the values sealed for its key.
"""

from __future__ import annotations

import base64
import json
import time

from .values import totp

# How many reads of an Ask see it pending before the person's yes: one check of brev's, a short pause.
PAUSE = ["pending"]


def _seed(text: str) -> bytes:
    text = text.replace(" ", "").upper()
    return base64.b32decode(text + "=" * (-len(text) % 8))


def _openssh_key(kind: str) -> bytes:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    if kind != "ed25519":
        raise ValueError(f"only ed25519 keys are generated, not {kind}")
    key = ed25519.Ed25519PrivateKey.generate()
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                             serialization.NoEncryption())


class Scenario:
    def __init__(self, lv, data: dict):
        self.lv = lv
        self.data = data
        self.plain: dict[tuple, bytes] = {}     # (name, field) -> plaintext, generated once
        if "account" in data:
            lv.connection.tenant_name = data["account"]
        if data.get("writes") == "ask":
            lv.writeapprovals.states = PAUSE + ["approved"]
        if data.get("grant_requests") == "yes":
            lv.asks.grant_request_states = PAUSE + ["approved"]
        for cred in data.get("credentials", []):
            lv.asks.add_credential(cred["name"], addresses=cred.get("addresses", []),
                                   logins={cred.get("login", ""): [cred["method"]]}, group=cred.get("group"))
            for field_type, value in cred.get("values", {}).items():
                secret = lv.values._locate(cred["name"], cred.get("login", ""), field_type)[3]
                if field_type in cred.get("env", {}):
                    lv.values.env_names[secret.id] = cred["env"][field_type]
                if isinstance(value, dict) and "seed" in value:
                    lv.totp.seeds[cred["name"]] = _seed(value["seed"])
                    lv.values.codes[secret.id] = (_CodeOf(_seed(value["seed"])), 30)
                elif isinstance(value, dict) and "generate" in value:
                    self.plain[(cred["name"], field_type)] = _openssh_key(value["generate"])
                else:
                    self.plain[(cred["name"], field_type)] = value.encode()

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
        for cred in self.data.get("credentials", []):
            name, login = cred["name"], cred.get("login", "")
            for field_type in cred.get("values", {}):
                if (name, field_type) in self.plain:
                    self.lv.values.set(name, login, field_type, self.plain[(name, field_type)], readers=[agent])
            ask = cred.get("ask")
            answer = self.lv.asks.allow(agent, name, ask=PAUSE + ["approved"] if ask else None)
            if ask == "always":
                answer.yes_allows_later = True


class _CodeOf:
    """The one-time code of a seed at the time of the read."""

    def __init__(self, seed: bytes):
        self.seed = seed

    def __call__(self) -> tuple[str, int]:
        now = time.time()
        return totp(self.seed, now), 30 - int(now) % 30
