"""Starts a local vault on loopback and prints its URL; runs until stdin closes or the process is stopped.

    python3 -m localvault [--scenario FILE]

With a scenario (the format is in scenarios/README.md), the Account holds its Credentials and the person plays
along: each line read from stdin is a connect link brev printed, which the person opens and approves.
"""
import argparse
import sys

from . import LocalVault


def main() -> int:
    parser = argparse.ArgumentParser(prog="python3 -m localvault")
    parser.add_argument("--scenario", help="a scenario file (JSON): Credentials and the person's answers "
                                               "(format: localvault/scenarios/README.md)")
    args = parser.parse_args()
    with LocalVault() as lv:
        scenario = None
        if args.scenario:
            from .scenario import Scenario
            try:
                scenario = Scenario.load(lv, args.scenario)
            except (OSError, ValueError) as e:   # a ScenarioError or malformed JSON is a ValueError
                print(f"local vault: the scenario {args.scenario}: {e}", file=sys.stderr, flush=True)
                return 2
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
