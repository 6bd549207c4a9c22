"""A fixed cast for the format tests: one Tenant key version, one Agent and one write context."""

import os
import struct
from dataclasses import dataclass

from brevdouble import created as cr
from brevdouble import primitives as p
from brevdouble.certs import AgentWriteContext, GrantAttestation
from brevdouble.encoding import new_id
from brevdouble.keyattest import AgentKeyAttestation
from brevdouble.keywrap import generate_key_pair
from brevdouble.tenantkey import signing_public_key, signing_seed, tenant_sign
from brevdouble.writerkey import AgentWriterCertificate


def flip(data: bytes, index: int) -> bytes:
    out = bytearray(data)
    out[index] ^= 1
    return bytes(out)


def frame(fields) -> bytes:
    return b"".join(struct.pack(">I", len(f)) + f for f in fields)


@dataclass
class World:
    tenant_id: str
    tenant_sk: bytes
    tenant_pk: bytes
    signing_pk: bytes
    version: int
    agent_id: str
    agent_sk: bytes
    agent_pk: bytes
    context: AgentWriteContext
    tenant_seed: bytes

    @classmethod
    def new(cls, version: int = 3) -> "World":
        tenant_sk, tenant_pk = generate_key_pair()
        agent_sk, agent_pk = generate_key_pair()
        context = AgentWriteContext(new_id("tgt"), new_id("idn"), new_id("am"))
        return cls(new_id("tnt"), tenant_sk, tenant_pk, signing_public_key(tenant_sk), version, new_id("agt"),
                   agent_sk, agent_pk, context, signing_seed(tenant_sk))

    def tenant_signed(self, tag: int, fields, header_version: int = None, between: bytes = b"") -> bytes:
        """A container whose body holds the fields as given, signed by the Tenant signing key."""
        body = frame(fields)
        version = self.version if header_version is None else header_version
        return bytes([tag]) + struct.pack(">I", version) + body + between + tenant_sign(self.tenant_sk, body)

    def grant(self, access="write", identity_id="", expires=0, target_id=None) -> GrantAttestation:
        return GrantAttestation(self.tenant_id, self.version, self.tenant_pk, new_id("grant"), self.agent_id, 1,
                                self.agent_pk, target_id or self.context.target_id, identity_id, access, expires)

    def writer_cert(self, writer_pk: bytes) -> AgentWriterCertificate:
        return AgentWriterCertificate(self.tenant_id, self.version, self.tenant_pk, self.agent_id, 1, self.agent_pk,
                                      writer_pk)

    def key_attestation(self) -> AgentKeyAttestation:
        return AgentKeyAttestation(self.tenant_id, self.version, self.tenant_pk, self.agent_id, 1, self.agent_pk)

    def capability(self, mode="supervised", expires=0, delegated_pk=None) -> cr.CreateCapability:
        return cr.CreateCapability(self.tenant_id, self.version, self.tenant_pk, new_id("cap"), self.agent_id, 1,
                                   self.agent_pk, mode, expires, delegated_pk or p.ed25519_public(os.urandom(32)))
