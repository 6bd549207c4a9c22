"""Agent key attestations: the Tenant's word that an Agent holds one X25519 key."""

from dataclasses import dataclass

from .certs import (MAX_VERSION, Refused, build_certificate, canonical_uint, nonzero_key, split_certificate,
                    tenant_signature_holds, text)
from .encoding import bind, canonical_id
from .errors import ErrInvalidAgentKeyAttestation
from .tenantkey import tenant_sign

LABEL = "brevane:e2ee:agent-key-attestation:v1"


@dataclass
class AgentKeyAttestation:
    tenant_id: str
    tenant_key_version: int
    tenant_public_key: bytes
    agent_id: str
    agent_key_version: int
    agent_public_key: bytes

    def valid(self) -> bool:
        return (canonical_id(self.tenant_id, "tnt") and 1 <= self.tenant_key_version <= MAX_VERSION
                and nonzero_key(self.tenant_public_key) and canonical_id(self.agent_id, "agt")
                and self.agent_key_version == 1 and nonzero_key(self.agent_public_key))

    def transcript(self) -> bytes:
        return bind(LABEL, self.tenant_id, self.tenant_key_version, self.tenant_public_key, self.agent_id,
                    self.agent_key_version, self.agent_public_key)


def issue_agent_key_attestation(tenant_private_key: bytes, att: AgentKeyAttestation) -> bytes:
    if not att.valid():
        raise ErrInvalidAgentKeyAttestation()
    transcript = att.transcript()
    return build_certificate(1, att.tenant_key_version, transcript, tenant_sign(tenant_private_key, transcript))


def parse_agent_key_attestation(attestation: bytes) -> AgentKeyAttestation:
    try:
        version, f = split_certificate(attestation, 1, 512, 7, LABEL)
        att = AgentKeyAttestation(text(f[1]), version, f[3], text(f[4]), canonical_uint(f[5], 1), f[6])
    except Refused:
        raise ErrInvalidAgentKeyAttestation() from None
    if not att.valid():
        raise ErrInvalidAgentKeyAttestation()
    return att


def verify_agent_key_attestation(signing_public_key: bytes, attestation: bytes, tenant_id: str,
                                 tenant_key_version: int) -> AgentKeyAttestation:
    att = parse_agent_key_attestation(attestation)
    if not tenant_signature_holds(signing_public_key, attestation, att, tenant_id, tenant_key_version):
        raise ErrInvalidAgentKeyAttestation()
    return att
