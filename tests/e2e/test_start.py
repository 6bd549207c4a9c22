"""The program starts, prints its usage and ends with the right exit code."""


def test_help_prints_usage_on_stdout_and_exits_zero(brev):
    r = brev("help")
    assert r.code == 0, r
    assert r.out.startswith("usage: brev <command> [flags]\n")
    assert r.err == ""


def test_no_command_prints_usage_on_stderr_and_exits_two(brev):
    r = brev()
    assert r.code == 2, r
    assert r.out == ""
    assert r.err.startswith("usage: brev <command> [flags]\n")
