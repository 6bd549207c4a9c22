"""Claim key bindings, Agent key pins and write-scope seals."""

import struct

from . import primitives as p
from .certs import nonzero_key
from .encoding import bind
from .errors import ErrInvalidClaimMaterial

PIN_KEY_LABEL = b"brevane:e2ee:agent-key-pin-key:v1"
PIN_LABEL = "brevane:e2ee:agent-key-pin:v1"
SCOPE_KEY_LABEL = b"brevane:e2ee:grant-scope-seal-key:v2"
SCOPE_LABEL = "brevane:e2ee:grant-scope-seal:v2"
BINDING_LABEL = "brevane:e2ee:claim-key-binding:v1"


def tenant_mac_key(tenant_private_key: bytes, key_label: bytes) -> bytes:
    if len(tenant_private_key) != 32:
        raise ErrInvalidClaimMaterial()
    return p.hkdf(tenant_private_key, b"", key_label, 32)


def _sealed(kind: int, tenant_private_key: bytes, key_label: bytes, version: int, message: bytes) -> bytes:
    mac = p.hmac_sha256(tenant_mac_key(tenant_private_key, key_label), message)
    return bytes([kind]) + struct.pack(">I", version) + mac


def agent_key_pin_message(tenant_id: str, version: int, agent_id: str, agent_public_key: bytes) -> bytes:
    return bind(PIN_LABEL, tenant_id, version, agent_id, agent_public_key)


def write_scope_message(tenant_id: str, version: int, agent_id: str, target_id: str, identity_id: str) -> bytes:
    return bind(SCOPE_LABEL, tenant_id, version, agent_id, target_id, identity_id, "write")


def seal_agent_key_pin(tenant_private_key: bytes, tenant_id: str, version: int, agent_id: str,
                       agent_public_key: bytes) -> bytes:
    if not nonzero_key(agent_public_key):
        raise ErrInvalidClaimMaterial()
    return _sealed(1, tenant_private_key, PIN_KEY_LABEL, version,
                   agent_key_pin_message(tenant_id, version, agent_id, agent_public_key))


def seal_write_scope(tenant_private_key: bytes, tenant_id: str, version: int, agent_id: str, target_id: str,
                     identity_id: str = "") -> bytes:
    return _sealed(2, tenant_private_key, SCOPE_KEY_LABEL, version,
                   write_scope_message(tenant_id, version, agent_id, target_id, identity_id))


def check_seal(expected: bytes, given: bytes) -> bool:
    """What a holder of the Tenant key does with a pin or seal it receives: recompute and compare."""
    return len(given) == len(expected) and p.ct_equal(expected, given)


def claim_key_binding(claim_secret: bytes, tenant_id: str, human_id: str, ticket_id: str, tenant_key_version: int,
                      human_public_key: bytes, tenant_public_key: bytes) -> bytes:
    if len(claim_secret) != 32 or not nonzero_key(human_public_key) or not nonzero_key(tenant_public_key):
        raise ErrInvalidClaimMaterial()
    transcript = bind(BINDING_LABEL, tenant_id, human_id, ticket_id, tenant_key_version, human_public_key,
                      tenant_public_key)
    return p.hmac_sha256(claim_secret, transcript)


def verify_claim_key_binding(claim_secret: bytes, binding: bytes, *fields) -> bool:
    try:
        expected = claim_key_binding(claim_secret, *fields)
    except ErrInvalidClaimMaterial:
        return False
    return len(binding) == 32 and p.ct_equal(expected, binding)
