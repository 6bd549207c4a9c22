"""Starts a local vault on loopback and prints its URL; runs until stdin closes or the process is stopped.

    python3 -m localvault [--scenario FILE] [--port N]

With a scenario (see scenario.py), the Account holds its Credentials and the person plays along: each line
read from stdin is a connect link brev printed, which the person opens and approves.
"""
import argparse
import sys

from . import LocalVault


def main() -> int:
    parser = argparse.ArgumentParser(prog="python3 -m localvault")
    parser.add_argument("--scenario", help="a scenario file (JSON): Credentials and the person's answers")
    args = parser.parse_args()
    with LocalVault() as lv:
        scenario = None
        if args.scenario:
            from .scenario import Scenario
            scenario = Scenario.load(lv, args.scenario)
        print(lv.url, flush=True)
        try:
            for line in sys.stdin:
                link = line.strip()
                if not link or scenario is None:
                    continue
                try:
                    flow = scenario.open_link(link)
                    print(f"local vault: the person approved the connection of {flow.agent.id}", file=sys.stderr,
                          flush=True)
                except Exception as e:  # a wrong link must not stop the vault
                    print(f"local vault: could not approve {link}: {e}", file=sys.stderr, flush=True)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
