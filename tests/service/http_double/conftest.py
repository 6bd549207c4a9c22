import subprocess

import pytest

from http_double.server import HttpDouble


@pytest.fixture
def http_double():
    """A started double under /api on a free loopback port."""
    with HttpDouble() as d:
        yield d


@pytest.fixture
def self_signed(tmp_path):
    """A throwaway self-signed certificate for 127.0.0.1 and localhost: (cert path, key path)."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert),
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    return str(cert), str(key)
