"""Several Credentials in one call: every retrieval of a get or run call over several Credentials (or over the
Methods of one login) carries the call's run group id. The double refuses an id that is not a canonical id of
kind "rg" and keeps, per id, what was handed over under it, so a test can check that one call shared one id.

    lv.runs.handed["rg_..."]   # [(Agent id, Credential name, login, Method type or field), ...] in order
"""

from __future__ import annotations

import re

from http_double.server import problem

_RUN_GROUP_ID = re.compile(r"rg_[a-z2-7]{32}")


class Runs:
    def __init__(self, lv):
        self.lv = lv
        self.handed: dict[str, list] = {}

    def ids(self) -> list[str]:
        """The run group ids seen, in the order first seen."""
        return list(self.handed)

    def refusal(self, body: dict):
        """The service's refusal of a retrieval whose run group id is not canonical, else None."""
        rg = body.get("run_group_id")
        if rg is not None and not _RUN_GROUP_ID.fullmatch(rg):
            return problem(400, "validation", "Invalid run group id", "run_group_id is not a canonical rg id")
        return None

    def note(self, agent, cred, body: dict):
        rg = body.get("run_group_id")
        if rg is None:
            return
        self.handed.setdefault(rg, []).append(
            (agent.id, cred.name, body.get("identity") or "", body.get("method") or body.get("field") or ""))


def install(lv) -> None:
    lv.runs = Runs(lv)
