"""brev started with some of its standard descriptors closed: the files it opens never take their numbers."""
import os
import subprocess

from conftest import BREV_BIN, base_env


def run_closed(brev, args, closed, env=None):
    """Runs brev with the given descriptors closed in the child; returns (code, stdout, stderr)."""
    e = base_env(brev.home)
    e.update(env or {})

    def close():
        for fd in closed:
            os.close(fd)

    proc = subprocess.run([BREV_BIN, *args], input=None if 0 in closed else b"", capture_output=True, env=e,
                          preexec_fn=close, timeout=60)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def test_a_closed_stdout_still_fails_the_write_and_says_so(brev):
    code, _, err = run_closed(brev, ["help"], closed=[1])
    assert code == 1
    assert err.startswith("error: writing output")
    assert "reason: unexpected" in err


def test_a_closed_stdin_changes_nothing(brev):
    code, out, _ = run_closed(brev, ["help"], closed=[0])
    assert code == 0
    assert "connect" in out


def test_error_text_for_a_closed_stderr_never_lands_in_a_file(brev, tmp_path):
    # connect makes the config dir, stages a key and takes its locks, then fails to reach the service and
    # reports it on stderr. Were a file opened on descriptor 2, that text would end up in it.
    conf = tmp_path / "conf"
    code, _, _ = run_closed(brev, ["connect"], closed=[2],
                            env={"BREVANE_CONFIG_DIR": str(conf), "BREVANE_SERVER": "http://127.0.0.1:1/api",
                                 "BREVANE_NO_INPUT": "1"})
    assert code != 0
    assert conf.is_dir()
    for root, _, files in os.walk(conf):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                content = f.read()
            assert b"error" not in content and b"reason" not in content, name
