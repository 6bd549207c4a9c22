"""What Agent-made version signatures bind, and the delegated Agent signature (tag 2)."""

import struct
from dataclasses import dataclass

from . import primitives as p
from .certs import (AgentWriteContext, GrantAttestation, MAX_VERSION, Refused, delegated_access,
                    parse_grant_attestation, read_fields, signing_seed_matches, text, verify_grant_attestation)
from .encoding import bind, canonical_id
from .errors import E2EEError, ErrInvalidDelegatedSignature

AGENT_SECRET_TYPES = ("api-key", "pgp-key", "ssh-key", "password", "passphrase", "config-file")
TRANSCRIPT_LABEL = "brevane:e2ee:agent-secret-version-signature:v1"


@dataclass
class AgentVersionFields:
    tenant_id: str
    secret_id: str
    secret_type: str
    version: int
    ciphertext_digest: bytes
    context: AgentWriteContext

    @classmethod
    def of(cls, tenant_id, secret_id, secret_type, version, ciphertext, context):
        return cls(tenant_id, secret_id, secret_type, version, p.sha256(ciphertext), context)

    def valid(self) -> bool:
        return (canonical_id(self.tenant_id, "tnt") and canonical_id(self.secret_id, "sec")
                and self.secret_type in AGENT_SECRET_TYPES and 1 <= self.version <= MAX_VERSION
                and len(self.ciphertext_digest) == 32 and self.context.valid())


def frame_context(context: AgentWriteContext) -> bytes:
    out = b""
    for value in context.ids():
        raw = value.encode()
        out += struct.pack(">I", len(raw)) + raw
    return out


def read_context(region: bytes) -> tuple:
    """(context, rest): the three framed ids at the start of region, or Refused."""
    ids, rest = read_fields(region, 3)
    context = AgentWriteContext(*(text(raw) for raw in ids))
    if not context.valid():
        raise Refused()
    return context, rest


def read_embedded(region: bytes, max_length: int) -> tuple:
    """(embedded bytes, rest) of a u16-length-prefixed certificate, or Refused."""
    if len(region) < 2:
        raise Refused()
    (length,) = struct.unpack_from(">H", region)
    if length > max_length or len(region) < 2 + length:
        raise Refused()
    return bytes(region[2:2 + length]), bytes(region[2 + length:])


def assemble_agent_made(tag: int, issuer_version: int, context: AgentWriteContext, embedded: bytes, seed: bytes,
                        transcript: bytes) -> bytes:
    """A tag-2 or tag-4 signature: header, context, the embedded certificate and the seed's signature."""
    return (bytes([tag, 0]) + struct.pack(">I", issuer_version) + frame_context(context)
            + struct.pack(">H", len(embedded)) + embedded + p.ed25519_sign(seed, transcript))


def agent_version_transcript(issuer_version: int, attestation: bytes, fields: AgentVersionFields) -> bytes:
    c = fields.context
    return bind(TRANSCRIPT_LABEL, fields.tenant_id, fields.secret_id, fields.version, fields.secret_type,
                issuer_version, "write", c.target_id, c.identity_id, c.auth_method_id, p.sha256(attestation),
                fields.ciphertext_digest)


@dataclass
class AgentSignature:
    issuer_version: int
    context: AgentWriteContext
    certificate: bytes
    signature: bytes
    grant: GrantAttestation


def sign_agent_version(seed: bytes, attestation: bytes, fields: AgentVersionFields) -> bytes:
    try:
        grant = parse_grant_attestation(attestation)
    except E2EEError:
        raise ErrInvalidDelegatedSignature() from None
    if not (fields.valid() and fields.tenant_id == grant.tenant_id and grant.covers(fields.context)
            and signing_seed_matches(seed, grant)):
        raise ErrInvalidDelegatedSignature()
    version = grant.tenant_key_version
    signature = assemble_agent_made(2, version, fields.context, attestation, seed,
                                    agent_version_transcript(version, attestation, fields))
    if len(signature) > 2048:
        raise ErrInvalidDelegatedSignature()
    return signature


def split_agent_made(signature: bytes, tag: int, max_total: int, max_embedded: int) -> tuple:
    """(issuer version, context, embedded certificate, signature) of a tag-2 or tag-4 signature, or Refused."""
    if not 72 <= len(signature) <= max_total or signature[0] != tag or signature[1] != 0:
        raise Refused()
    context, rest = read_context(signature[6:])
    if len(rest) < 66:
        raise Refused()
    embedded, rest = read_embedded(rest, max_embedded)
    if len(rest) != 64:
        raise Refused()
    return struct.unpack_from(">I", signature, 2)[0], context, embedded, rest


def parse_agent_signature(signature: bytes) -> AgentSignature:
    try:
        issuer, context, attestation, sig = split_agent_made(signature, 2, 2048, 1024)
        try:
            grant = parse_grant_attestation(attestation)
        except E2EEError:
            raise Refused() from None
        if not delegated_access(grant.access) or issuer != grant.tenant_key_version or not grant.covers(context):
            raise Refused()
        return AgentSignature(issuer, context, attestation, sig, grant)
    except Refused:
        raise ErrInvalidDelegatedSignature() from None


def verify_agent_version(signing_public_key: bytes, signature: bytes, issuer_version: int,
                         fields: AgentVersionFields) -> bool:
    if not fields.valid():
        return False
    try:
        parsed = parse_agent_signature(signature)
        if parsed.context != fields.context or parsed.issuer_version != issuer_version:
            return False
        grant = verify_grant_attestation(signing_public_key, parsed.certificate, fields.tenant_id, issuer_version)
    except E2EEError:
        return False
    if not (delegated_access(grant.access) and grant.covers(fields.context)):
        return False
    transcript = agent_version_transcript(parsed.issuer_version, parsed.certificate, fields)
    return p.ed25519_verify(grant.delegated_signing_public_key, parsed.signature, transcript)
