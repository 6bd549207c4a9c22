"""A config dir that other users can change, and planted files in it, are refused before brev trusts them."""
import os

import pytest


def test_a_config_dir_others_can_write_is_refused_and_left_as_it_is(brev, tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    os.chmod(conf, 0o777)
    r = brev("status", env={"BREVANE_CONFIG_DIR": str(conf)})
    assert r.code != 0, r
    assert f"config dir {conf} can be written by other users" in r.err, r
    assert f"run `chmod 700 {conf}`" in r.err, r
    assert os.stat(conf).st_mode & 0o7777 == 0o777
    assert os.listdir(conf) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a directory away")
def test_a_config_dir_of_another_user_is_refused(brev, tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir(mode=0o700)
    os.chown(conf, 65534, -1)
    r = brev("status", "--json", env={"BREVANE_CONFIG_DIR": str(conf)})
    assert r.code != 0, r
    assert r.out == ""
    assert f"config dir {conf} belongs to another user (uid 65534)" in r.err, r
    assert len(r.err.strip().splitlines()) == 1, r


def test_a_token_linked_elsewhere_is_not_read(brev, tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir(mode=0o700)
    os.symlink("/dev/zero", conf / "token")
    r = brev("status", env={"BREVANE_CONFIG_DIR": str(conf)}, timeout=30)
    assert r.code != 0, r
    assert f"{conf}/token: is a symbolic link" in r.err, r
