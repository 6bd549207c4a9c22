"""Starts a local vault on loopback and prints its URL; runs until stdin closes or the process is stopped."""
import sys

from . import LocalVault


def main() -> int:
    with LocalVault() as lv:
        print(lv.url, flush=True)
        try:
            sys.stdin.read()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
