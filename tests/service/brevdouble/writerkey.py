"""Agent writer certificates, their seed wraps and Agent writer signatures (tag 4)."""

from dataclasses import dataclass

from . import primitives as p
from .agentsig import AgentVersionFields, assemble_agent_made, split_agent_made
from .certs import (AgentWriteContext, MAX_VERSION, Refused, build_certificate, canonical_uint, nonzero_key,
                    split_certificate, tenant_signature_holds, text)
from .encoding import bind, canonical_id
from .errors import E2EEError, ErrInvalidAgentWriterKey, ErrInvalidDelegatedSignature
from .keywrap import public_key_for, unwrap, wrap
from .tenantkey import tenant_sign

CERT_LABEL = "brevane:e2ee:agent-writer-key:v1"
SEED_WRAP_LABEL = "brevane:e2ee:agent-writer-key-seed-wrap:v1"
TRANSCRIPT_LABEL = "brevane:e2ee:agent-writer-version-signature:v1"


@dataclass
class AgentWriterCertificate:
    tenant_id: str
    tenant_key_version: int
    tenant_public_key: bytes
    agent_id: str
    agent_key_version: int
    agent_public_key: bytes
    writer_public_key: bytes

    def valid(self) -> bool:
        return (canonical_id(self.tenant_id, "tnt") and 1 <= self.tenant_key_version <= MAX_VERSION
                and nonzero_key(self.tenant_public_key) and canonical_id(self.agent_id, "agt")
                and self.agent_key_version == 1 and nonzero_key(self.agent_public_key)
                and nonzero_key(self.writer_public_key))

    def transcript(self) -> bytes:
        return bind(CERT_LABEL, self.tenant_id, self.tenant_key_version, self.tenant_public_key, self.agent_id,
                    self.agent_key_version, self.agent_public_key, self.writer_public_key)


def agent_writer_seed_wrap_info(certificate: bytes) -> bytes:
    return bind(SEED_WRAP_LABEL, p.sha256(certificate))


def issue_agent_writer_certificate(tenant_private_key: bytes, cert: AgentWriterCertificate) -> bytes:
    """The owner side's certificate; the double checks only what keeps it well formed."""
    if not cert.valid():
        raise ErrInvalidAgentWriterKey()
    transcript = cert.transcript()
    return build_certificate(1, cert.tenant_key_version, transcript, tenant_sign(tenant_private_key, transcript))


def wrap_agent_writer_seed(seed: bytes, certificate: bytes, agent_public_key: bytes) -> bytes:
    return wrap(agent_public_key, agent_writer_seed_wrap_info(certificate), seed)


def parse_agent_writer_certificate(certificate: bytes) -> AgentWriterCertificate:
    try:
        version, f = split_certificate(certificate, 1, 512, 8, CERT_LABEL)
        cert = AgentWriterCertificate(text(f[1]), version, f[3], text(f[4]), canonical_uint(f[5], 1), f[6], f[7])
    except Refused:
        raise ErrInvalidAgentWriterKey() from None
    if not cert.valid():
        raise ErrInvalidAgentWriterKey()
    return cert


def verify_agent_writer_certificate(signing_public_key: bytes, certificate: bytes, tenant_id: str,
                                    tenant_key_version: int) -> AgentWriterCertificate:
    cert = parse_agent_writer_certificate(certificate)
    if not tenant_signature_holds(signing_public_key, certificate, cert, tenant_id, tenant_key_version):
        raise ErrInvalidAgentWriterKey()
    return cert


def open_agent_writer_key(agent_private_key: bytes, signing_public_key: bytes, certificate: bytes, seed_wrap: bytes,
                          tenant_id: str, agent_id: str, tenant_key_version: int) -> bytes:
    try:
        own_public = public_key_for(agent_private_key)
        cert = verify_agent_writer_certificate(signing_public_key, certificate, tenant_id, tenant_key_version)
        if cert.agent_id != agent_id or cert.agent_public_key != own_public:
            raise ErrInvalidAgentWriterKey()
        seed = unwrap(agent_private_key, agent_writer_seed_wrap_info(certificate), seed_wrap)
    except E2EEError:
        raise ErrInvalidAgentWriterKey() from None
    if len(seed) != 32 or p.ed25519_public(seed) != cert.writer_public_key:
        raise ErrInvalidAgentWriterKey()
    return seed


def agent_writer_version_transcript(issuer_version: int, certificate: bytes, fields: AgentVersionFields) -> bytes:
    c = fields.context
    return bind(TRANSCRIPT_LABEL, fields.tenant_id, fields.secret_id, fields.version, fields.secret_type,
                issuer_version, c.target_id, c.identity_id, c.auth_method_id, p.sha256(certificate),
                fields.ciphertext_digest)


@dataclass
class AgentWriterSignature:
    issuer_version: int
    context: AgentWriteContext
    certificate: bytes
    signature: bytes
    writer: AgentWriterCertificate


def sign_agent_writer_version(seed: bytes, certificate: bytes, fields: AgentVersionFields) -> bytes:
    try:
        cert = parse_agent_writer_certificate(certificate)
    except E2EEError:
        raise ErrInvalidDelegatedSignature() from None
    if not (len(seed) == 32 and fields.valid() and fields.tenant_id == cert.tenant_id
            and p.ed25519_public(seed) == cert.writer_public_key):
        raise ErrInvalidDelegatedSignature()
    version = cert.tenant_key_version
    signature = assemble_agent_made(4, version, fields.context, certificate, seed,
                                    agent_writer_version_transcript(version, certificate, fields))
    if len(signature) > 1024:
        raise ErrInvalidDelegatedSignature()
    return signature


def parse_agent_writer_signature(signature: bytes) -> AgentWriterSignature:
    try:
        issuer, context, certificate, sig = split_agent_made(signature, 4, 1024, 512)
        try:
            cert = parse_agent_writer_certificate(certificate)
        except E2EEError:
            raise Refused() from None
        if issuer != cert.tenant_key_version:
            raise Refused()
        return AgentWriterSignature(issuer, context, certificate, sig, cert)
    except Refused:
        raise ErrInvalidDelegatedSignature() from None


def verify_agent_writer_version(signing_public_key: bytes, signature: bytes, issuer_version: int,
                                fields: AgentVersionFields):
    """The verified certificate, or None."""
    if not fields.valid():
        return None
    try:
        parsed = parse_agent_writer_signature(signature)
        if parsed.context != fields.context or parsed.issuer_version != issuer_version:
            return None
        cert = verify_agent_writer_certificate(signing_public_key, parsed.certificate, fields.tenant_id,
                                               issuer_version)
    except E2EEError:
        return None
    transcript = agent_writer_version_transcript(parsed.issuer_version, parsed.certificate, fields)
    if not p.ed25519_verify(cert.writer_public_key, parsed.signature, transcript):
        return None
    return cert
