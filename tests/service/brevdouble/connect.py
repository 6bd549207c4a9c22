"""The connect secret of the verification link and the two proofs made with it."""

import base64
import os

from . import primitives as p
from .encoding import bind
from .errors import ErrConnectSigningKeyCheck

AGENT_KEY_LABEL = "brevane:connect:agent-key:v1"
SIGNING_KEY_LABEL = "brevane:connect:signing-key:v1"


def new_connect_secret() -> bytes:
    return os.urandom(32)


def connect_fragment(secret: bytes) -> str:
    return "s=" + base64.urlsafe_b64encode(secret).decode().rstrip("=")


def secret_from_fragment(fragment: str) -> bytes:
    """What the browser does with the fragment: the secret, or ValueError."""
    if not fragment.startswith("s="):
        raise ValueError("fragment does not carry a connect secret")
    value = fragment[2:]
    if "=" in value:
        raise ValueError("padded connect secret")
    secret = base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
    if len(secret) != 32:
        raise ValueError("connect secret is not 32 bytes")
    return secret


def connect_agent_key_proof(secret: bytes, agent_public_key: bytes) -> bytes:
    return p.hmac_sha256(secret, bind(AGENT_KEY_LABEL, agent_public_key))


def verify_connect_agent_key_proof(secret: bytes, proof: bytes, agent_public_key: bytes) -> bool:
    """The browser's check of the key the service shows."""
    return len(secret) == 32 and len(proof) == 32 and p.ct_equal(connect_agent_key_proof(secret, agent_public_key),
                                                                   proof)


def connect_signing_key_message(tenant_id: str, version: int, signing_public_key: bytes, agent_id: str,
                                agent_public_key: bytes) -> bytes:
    return bind(SIGNING_KEY_LABEL, tenant_id, version, signing_public_key, agent_id, agent_public_key)


def connect_signing_key_proof(secret: bytes, tenant_id: str, version: int, signing_public_key: bytes, agent_id: str,
                              agent_public_key: bytes) -> bytes:
    return p.hmac_sha256(secret, connect_signing_key_message(tenant_id, version, signing_public_key, agent_id,
                                                             agent_public_key))


def verify_connect_signing_key_proof(secret: bytes, proof: bytes, *fields) -> None:
    expected = connect_signing_key_proof(secret, *fields)
    if len(secret) != 32 or len(proof) != len(expected) or not p.ct_equal(expected, proof):
        raise ErrConnectSigningKeyCheck()
