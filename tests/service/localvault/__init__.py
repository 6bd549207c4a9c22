"""A stateful local vault: the vault model served over the HTTP double, one module per area of the API."""

from __future__ import annotations

import importlib
import secrets
import threading

from brevdouble.vault import Principal, Vault
from http_double.server import HttpDouble, Reply, json_reply, problem

# One line per area module (each has install(lv)).
AREAS: list[str] = [
    "asks",
    "claim",
    "connection",
    "credential",
    "recovery",
    "registration",
    "runs",
    "values",
    "owner",
    "writeapprovals",
    "secretwrites",
    "keypairs",
    "graphwrites",
    "organizing",
    "save",
]


PAUSED = problem(403, "agent_locked", "Agent paused", "the person paused this Agent")


class LocalVault:
    def __init__(self, base_path: str = "/api", tls=None, areas: list[str] | None = None, port: int = 0):
        self.lock = threading.RLock()
        self.double = HttpDouble(base_path, tls, port)
        self.vault = Vault()
        self.tokens: dict[str, Principal] = {}   # access token -> Agent
        # What every authenticated route answers instead, when set: a paused or removed Agent, a busy service.
        self.refusal: Reply | None = None
        self.paused: set[str] = set()            # ids of the Agents the person paused
        for name in (AREAS if areas is None else areas):
            importlib.import_module(f"{__name__}.{name}").install(self)

    # Lifetime.

    def start(self) -> "LocalVault":
        self.double.start()
        return self

    def stop(self):
        self.double.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self) -> str:
        return self.double.url

    @property
    def requests(self):
        return self.double.requests

    # Agents and their access tokens.

    def new_token(self, agent: Principal) -> str:
        token = secrets.token_urlsafe(32)
        with self.lock:
            self.tokens[token] = agent
        return token

    def new_agent(self) -> tuple[Principal, str]:
        with self.lock:
            agent = self.vault.enrol_agent()
        return agent, self.new_token(agent)

    def pause(self, agent: Principal) -> Reply:
        """The person pauses the Agent: from now on every authenticated request of it is refused, this one too."""
        with self.lock:
            self.paused.add(agent.id)
        return PAUSED

    def caller(self, rec) -> Principal | None:
        """The Agent whose bearer token the request carries, or None."""
        auth = rec.header("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        with self.lock:
            return self.tokens.get(auth[len("Bearer "):])

    def authed(self, fn):
        """Wraps a route so that a request without a known token gets the service's 401 problem."""
        def route(rec, params):
            agent = self.caller(rec)
            if agent is None:
                return problem(401, "not_authenticated", "Not authenticated", "missing or unknown access token")
            with self.lock:
                refusal = PAUSED if agent.id in self.paused else self.refusal
            if refusal is not None:
                return refusal
            return fn(rec, params, agent)
        return route


__all__ = ["LocalVault", "Reply", "json_reply", "problem", "AREAS"]
