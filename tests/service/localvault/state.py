"""What a local vault started by hand keeps across a restart: its port, and everything it holds (the Tenant and its
keys, the Agents and their access tokens, the Credentials with what brev saved, staged or deleted, the Asks and
the person's answers so far), so that a machine connected to it goes on working after the local vault is started
again. The state is written after every answer, before the answer is sent, to one file (0600, in a directory of
its own); it is read back only when it is a private file of this user.

    state = load(path)                        # None when there is no file
    lv = LocalVault(port=state.port)          # ... set up as at the first start (the scenario), then
    restore(lv, state)
    keep(lv, path, scenario_digest)           # from now on every answer is kept in the file

The file is a pickle read back by an unpickler that makes only the local vault's own types; it holds the keys of
the test vault alone, never a real secret.
"""

from __future__ import annotations

import io
import os
import pickle
import stat
import sys
from dataclasses import dataclass

FORMAT = 1
# Attributes of the LocalVault that are its machinery rather than its state.
_MACHINERY = {"lock", "double"}
# Modules whose types a state may hold, beside a few built-in ones.
_OWN_MODULES = ("brevdouble.", "localvault.", "http_double.")
_BUILTINS = {("builtins", "set"), ("builtins", "frozenset"), ("builtins", "bytearray"),
             ("datetime", "datetime"), ("datetime", "timezone"), ("datetime", "timedelta")}


class StateError(ValueError):
    """A state file that cannot be used; the message says what to do."""


@dataclass
class State:
    port: int
    scenario: str            # digest of the scenario it was made from ("" without one)
    data: bytes              # the pickled state, read back by restore()


def default_path(scenario: str | None) -> str:
    """Where the state of a local vault started with this scenario is kept unless --state names a file."""
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    name = os.path.splitext(os.path.basename(scenario))[0] if scenario else "no-scenario"
    return os.path.join(base, "brev-localvault", name + ".state")


def _private(fd: int, path: str):
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        raise StateError(f"{path} is not a private file of this user (a regular file, owned by you, mode 0600), "
                         "so it is not read: remove it, or start with --fresh")


def load(path: str) -> State | None:
    """The state kept in the file, or None when there is none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise StateError(f"{path}: {e.strerror}: remove it, or start with --fresh") from None
    with os.fdopen(fd, "rb") as f:
        _private(fd, path)
        try:
            head = _Unpickler(f, None).load()
            data = f.read()
        except Exception as e:  # noqa: BLE001 - any damage reads as a file that cannot be used
            raise StateError(f"{path} cannot be read ({e}): start with --fresh") from None
    if not isinstance(head, dict) or head.get("format") != FORMAT:
        raise StateError(f"{path} was written by another version of the local vault: start with --fresh")
    return State(int(head["port"]), str(head["scenario"]), data)


def restore(lv, state: State):
    """Puts the kept state in place of what the fresh local vault set up."""
    try:
        kept = _Unpickler(io.BytesIO(state.data), lv).load()
    except Exception as e:  # noqa: BLE001
        raise StateError(f"the kept state cannot be read ({e}): start with --fresh") from None
    with lv.lock:
        for name, value in kept["plain"].items():
            setattr(lv, name, value)
        for name, members in kept["areas"].items():
            vars(getattr(lv, name)).update(members)


def capture(lv) -> dict:
    """The state of the local vault: its plain members and, of each area, every member but its hooks."""
    plain, areas = {}, {}
    for name, value in vars(lv).items():
        if name in _MACHINERY:
            continue
        if type(value).__module__.startswith("localvault."):
            areas[name] = {k: v for k, v in vars(value).items() if v is not lv and not callable(v)}
        elif not callable(value):
            plain[name] = value
    return {"plain": plain, "areas": areas}


def keep(lv, path: str, scenario: str):
    """Writes the state now and after every answer of the local vault (a failure then is said on stderr: the
    answer still goes out)."""
    save(lv, path, scenario)

    def write(*_):
        try:
            save(lv, path, scenario)
        except Exception as e:  # noqa: BLE001 - reported, and the request is still answered
            print(f"local vault: the state could not be kept in {path}: {e}", file=sys.stderr, flush=True)
    lv.double.on_reply(write)


def save(lv, path: str, scenario: str):
    with lv.lock:
        out = io.BytesIO()
        pickle.dump({"format": FORMAT, "port": lv.double.port, "scenario": scenario}, out)
        _Pickler(out, lv).dump(capture(lv))
        _write_private(path, out.getvalue())


def _write_private(path: str, data: bytes):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, mode=0o700, exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class _Pickler(pickle.Pickler):
    """Pickles the state with the local vault itself as a reference to the one it is restored into."""

    def __init__(self, f, lv):
        super().__init__(f, protocol=pickle.HIGHEST_PROTOCOL)
        self.lv = lv

    def persistent_id(self, obj):
        return "lv" if obj is self.lv else None


class _Unpickler(pickle.Unpickler):
    """Makes only the local vault's own types and a few built-in ones."""

    def __init__(self, f, lv):
        super().__init__(f)
        self.lv = lv

    def persistent_load(self, pid):
        if pid != "lv" or self.lv is None:
            raise pickle.UnpicklingError(f"unknown reference {pid!r}")
        return self.lv

    def find_class(self, module, name):
        if "." not in name and (module.startswith(_OWN_MODULES) or (module, name) in _BUILTINS):
            found = super().find_class(module, name)
            if isinstance(found, type):
                return found
        raise pickle.UnpicklingError(f"the state holds a {module}.{name}, which the local vault never keeps")
