"""The cross-check suite's driver of the C++ e2ee package (e2ee_tool), and access to the service double."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "service"))


class CppError(Exception):
    """The C++ side refused: its message and the fixed errors it is."""

    def __init__(self, message: str, fixed: list):
        super().__init__(message)
        self.message = message
        self.fixed = fixed


def _encode(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, dict):
        return {k: _encode(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    if hasattr(value, "__dataclass_fields__"):
        return {k: _encode(getattr(value, k)) for k in value.__dataclass_fields__}
    return value


class Tool:
    def __init__(self, path: str):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def call(self, op: str, **args):
        """The C++ answer; a refusal raises CppError."""
        self.proc.stdin.write(json.dumps({"op": op, "args": _encode(args)}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"e2ee_tool ended during {op} (exit {self.proc.wait()})")
        answer = json.loads(line)
        if "bad_request" in answer:
            raise RuntimeError(f"e2ee_tool could not read {op}: {answer['bad_request']}")
        if "error" in answer:
            raise CppError(answer["error"], answer["fixed"])
        return answer["ok"]

    def refuses(self, op: str, **args) -> CppError:
        """The refusal of a call that must fail."""
        try:
            value = self.call(op, **args)
        except CppError as err:
            return err
        pytest.fail(f"C++ {op} accepted what it must refuse: {value!r}")

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        assert code == 0, f"e2ee_tool exited {code}"


@pytest.fixture(scope="session")
def cpp():
    path = os.environ.get("E2EE_TOOL")
    if not path:
        candidates = sorted(HERE.parents[1].glob("build/*/tests/crosscheck/e2ee_tool"))
        path = str(candidates[0]) if candidates else None
    if not path or not os.access(path, os.X_OK):
        pytest.fail("e2ee_tool not found: build it and set E2EE_TOOL")
    tool = Tool(path)
    yield tool
    tool.close()


def unhex(text: str) -> bytes:
    return bytes.fromhex(text)
