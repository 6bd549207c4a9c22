"""Owner version signatures (tag 1) and reading or verifying a writer signature of any kind."""

import struct
from dataclasses import dataclass

from . import primitives as p
from .agentsig import AgentVersionFields, parse_agent_signature, verify_agent_version
from .certs import AgentWriteContext, MAX_VERSION
from .created import parse_stored_created_signature, verify_created_version
from .encoding import bind
from .errors import E2EEError
from .tenantkey import tenant_sign
from .writerkey import parse_agent_writer_signature, verify_agent_writer_version

ORIGINS = {"write": 0, "migration": 1}
LABEL = "brevane:e2ee:secret-version-signature:v1"


@dataclass
class WriterVersionFields:
    tenant_id: str
    secret_id: str
    version: int
    secret_type: str
    ciphertext: bytes
    context: AgentWriteContext = None

    def agent_fields(self) -> AgentVersionFields:
        return AgentVersionFields.of(self.tenant_id, self.secret_id, self.secret_type, self.version,
                                     self.ciphertext, self.context)


def owner_transcript(tenant_id: str, secret_id: str, version: int, secret_type: str, ciphertext: bytes,
                     signer_version: int, origin: str) -> bytes:
    return bind(LABEL, tenant_id, secret_id, version, secret_type, signer_version, origin, p.sha256(ciphertext))


def sign_secret_version(tenant_private_key: bytes, signer_version: int, origin: str, tenant_id: str,
                        secret_id: str, version: int, secret_type: str, ciphertext: bytes) -> bytes:
    if origin not in ORIGINS:
        raise E2EEError(f'e2ee: unknown signature origin "{origin}"')
    if not 0 <= signer_version <= MAX_VERSION:
        raise E2EEError(f"e2ee: signer version {signer_version} out of range")
    transcript = owner_transcript(tenant_id, secret_id, version, secret_type, ciphertext, signer_version, origin)
    return bytes([1, ORIGINS[origin]]) + struct.pack(">I", signer_version) + tenant_sign(tenant_private_key,
                                                                                        transcript)


def read_secret_version_signature(signature: bytes):
    """(origin, signer version) of an owner signature, or None."""
    if len(signature) != 70 or signature[0] != 1 or signature[1] > 1:
        return None
    origin = "write" if signature[1] == 0 else "migration"
    return origin, struct.unpack_from(">I", signature, 2)[0]


def verify_secret_version_signature(signing_public_key: bytes, signature: bytes, tenant_id: str, secret_id: str,
                                    version: int, secret_type: str, ciphertext: bytes) -> bool:
    header = read_secret_version_signature(signature)
    if header is None or len(signing_public_key) != 32:
        return False
    origin, signer_version = header
    transcript = owner_transcript(tenant_id, secret_id, version, secret_type, ciphertext, signer_version, origin)
    return p.ed25519_verify(signing_public_key, signature[6:], transcript)


def read_writer_signature(signature: bytes):
    """(origin, issuer version) of a writer signature of any kind, or None."""
    header = read_secret_version_signature(signature)
    if header is not None:
        return header
    try:
        if signature[:1] == b"\x03":
            return "write", parse_stored_created_signature(signature).issuer_version
        if signature[:1] == b"\x04":
            return "write", parse_agent_writer_signature(signature).issuer_version
        return "write", parse_agent_signature(signature).issuer_version
    except E2EEError:
        return None


def verify_writer_version(signing_public_key: bytes, signature: bytes, expected_version: int,
                          fields: WriterVersionFields) -> bool:
    header = read_writer_signature(signature)
    if header is None or header[1] != expected_version:
        return False
    if signature[0] == 1:
        return verify_secret_version_signature(signing_public_key, signature, fields.tenant_id, fields.secret_id,
                                               fields.version, fields.secret_type, fields.ciphertext)
    if not 1 <= fields.version <= MAX_VERSION or fields.context is None:
        return False
    agent_fields = fields.agent_fields()
    if signature[0] == 4:
        return verify_agent_writer_version(signing_public_key, signature, expected_version, agent_fields) is not None
    if signature[0] == 3:
        return verify_created_version(signing_public_key, signature, expected_version, agent_fields)
    return verify_agent_version(signing_public_key, signature, expected_version, agent_fields)
