"""Starts a local vault on loopback and prints its URL; runs until stdin closes or the process is stopped.

    python3 -m localvault [--scenario FILE] [--state FILE] [--port N] [--fresh]

With a scenario (the format is in scenarios/README.md), the Account holds its Credentials and the person plays
along: each line read from stdin is a connect link brev printed, which the person opens and approves.

A restart goes on where the last run stopped: same port, same Agents and access tokens, and whatever brev saved,
so a machine connected to it keeps working. Everything is kept in a state file after every answer.
"""
import argparse
import hashlib
import sys

from . import LocalVault
from . import state as kept

DESCRIPTION = """A local vault on loopback: the service double with a scripted person, for trying brev by hand.
It prints its URL (for BREVANE_SERVER); each line read on stdin is a connect link brev printed, which the
person opens and approves. It runs until stdin closes or it is stopped.

It keeps its port and its state (the Agents it connected, their access tokens, what brev saved, staged or
deleted, the open Asks) in a state file, written after every answer, and a restart goes on from there: a
machine connected to it keeps working. --fresh starts from the scenario again (brev then needs a fresh
config dir and a new brev connect). The file (mode 0600) holds the test vault's own keys and tokens."""


def main() -> int:
    parser = argparse.ArgumentParser(prog="python3 -m localvault", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenario", metavar="FILE", help="a scenario file (JSON): Credentials and the person's answers "
                                           "(format: localvault/scenarios/README.md)")
    parser.add_argument("--state", metavar="FILE",
                        help="where the state is kept (default: brev-localvault/<scenario name>.state under "
                             "$XDG_STATE_HOME, else ~/.local/state)")
    parser.add_argument("--port", type=int, metavar="N",
                        help="the loopback port to serve on (default: the kept one; at the first start any free one)")
    parser.add_argument("--fresh", action="store_true",
                        help="forget the kept state and start from the scenario again")
    args = parser.parse_args()
    try:
        lv, scenario, path, digest = _start(args)
    except _Refused as e:
        print(f"local vault: {e}", file=sys.stderr, flush=True)
        return 2
    with lv:
        print(lv.url, flush=True)
        print(f"local vault: its state is kept in {path}; a restart goes on from it (--fresh starts anew)",
              file=sys.stderr, flush=True)
        try:
            for line in sys.stdin:
                link = line.strip()
                if not link or scenario is None:
                    continue
                try:
                    flow = scenario.open_link(link)
                    kept.save(lv, path, digest)
                    print(f"local vault: the person approved the connection of {flow.agent.id}", file=sys.stderr,
                          flush=True)
                except Exception as e:  # a wrong link must not stop the vault
                    print(f"local vault: could not approve {link}: {e}", file=sys.stderr, flush=True)
        except KeyboardInterrupt:
            pass
    return 0


class _Refused(Exception):
    """A start-up that cannot go on; the message says why."""


def _start(args):
    """The local vault set up from the scenario and the kept state, keeping its state from now on."""
    text = b""
    if args.scenario:
        try:
            with open(args.scenario, "rb") as f:
                text = f.read()
        except OSError as e:
            raise _Refused(f"the scenario {args.scenario}: {e.strerror}") from None
    digest = hashlib.sha256(text).hexdigest() if args.scenario else ""
    path = args.state or kept.default_path(args.scenario)
    try:
        state = None if args.fresh else kept.load(path)
    except kept.StateError as e:
        raise _Refused(f"the state file {e}") from None
    if state is not None and state.scenario != digest:
        raise _Refused(f"the state in {path} was kept for another scenario, or this one changed since: start with "
                       "--fresh to begin from the scenario again (brev then needs a fresh config dir), or give "
                       "another --state")
    port = args.port if args.port is not None else state.port if state is not None else 0
    try:
        lv = LocalVault(port=port)
    except OSError as e:
        raise _Refused(f"cannot serve on 127.0.0.1:{port}: {e.strerror} (is it running already? stop that one, "
                       "or give another --port)") from None
    scenario = None
    if args.scenario:
        from .scenario import Scenario
        try:
            scenario = Scenario.parse(lv, text)
        except ValueError as e:   # a ScenarioError, malformed JSON or text that is not UTF-8
            raise _Refused(f"the scenario {args.scenario}: {e}") from None
    try:
        if state is not None:
            kept.restore(lv, state)
        kept.keep(lv, path, digest)
    except kept.StateError as e:
        raise _Refused(f"the state in {path}: {e}") from None
    except OSError as e:
        raise _Refused(f"the state file {path}: {e.strerror}") from None
    return lv, scenario, path, digest


if __name__ == "__main__":
    sys.exit(main())
