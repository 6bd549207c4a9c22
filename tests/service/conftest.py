import json
import os
import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def _vectors_root() -> pathlib.Path:
    env = os.environ.get("BREV_TESTVECTORS_DIR")
    candidates = [pathlib.Path(env)] if env else []
    candidates += [HERE.parents[2] / "shared" / "testvectors", pathlib.Path("/work/shared/testvectors")]
    for candidate in candidates:
        if (candidate / "hpke").is_dir():
            return candidate
    pytest.fail("public test vectors not found (set BREV_TESTVECTORS_DIR)")


@pytest.fixture(scope="session")
def load_vectors():
    def load(relative: str):
        with open(_vectors_root() / relative) as f:
            return json.load(f)
    return load
