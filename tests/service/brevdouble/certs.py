"""The certificate container and Grant attestations with their delegated signing seeds."""

import struct
from dataclasses import dataclass, field

from . import primitives as p
from .encoding import bind, canonical_id
from .errors import E2EEError, ErrInvalidGrantAttestation
from .keywrap import public_key_for, unwrap, wrap
from .tenantkey import tenant_sign

MAX_FIELD = 128
MAX_VERSION = 4294967295
MAX_EXPIRY = 253402300799999
ACCESS_WORDS = ("read", "write", "supervised-write")
GRANT_LABEL = "brevane:e2ee:grant-attestation:v1"
SEED_LABEL = "brevane:e2ee:agent-writer-seed:v1"
SEED_WRAP_LABEL = "brevane:e2ee:agent-writer-seed-wrap:v1"


class Refused(Exception):
    """Internal: a shape or field rule does not hold; each format turns it into its own fixed error."""


def read_fields(region: bytes, count: int) -> tuple:
    """(fields, rest) or Refused."""
    fields = []
    pos = 0
    for _ in range(count):
        if len(region) - pos < 4:
            raise Refused()
        (length,) = struct.unpack_from(">I", region, pos)
        pos += 4
        if length > MAX_FIELD or len(region) - pos < length:
            raise Refused()
        fields.append(bytes(region[pos:pos + length]))
        pos += length
    return fields, bytes(region[pos:])


def canonical_uint(raw: bytes, maximum: int) -> int:
    """The value of a canonical decimal field, or Refused."""
    if not raw or not all(0x30 <= b <= 0x39 for b in raw):
        raise Refused()
    value = int(raw)
    if value == 0 or value > maximum or str(value).encode() != raw:
        raise Refused()
    return value


def expiry_field(raw: bytes) -> int:
    return 0 if raw == b"" else canonical_uint(raw, MAX_EXPIRY)


def expiry_string(millis: int) -> str:
    return "" if millis == 0 else str(millis)


def nonzero_key(key: bytes) -> bool:
    return len(key) == 32 and any(key)


def valid_expiry(millis: int) -> bool:
    return 0 <= millis <= MAX_EXPIRY


def valid_version(version: int) -> bool:
    return 1 <= version <= MAX_VERSION


def delegated_access(access: str) -> bool:
    return access in ("write", "supervised-write")


def text(raw: bytes) -> str:
    """Field bytes as text; bytes that are not UTF-8 give a text no rule accepts."""
    try:
        return raw.decode()
    except UnicodeDecodeError:
        return "\ufffd" + raw.hex()


def build_certificate(tag: int, version: int, body: bytes, signature: bytes) -> bytes:
    return bytes([tag]) + struct.pack(">I", version) + body + signature


def split_certificate(cert: bytes, tag: int, max_size: int, count: int, label: str) -> tuple:
    """(header version, fields) of a certificate whose shape holds, or Refused."""
    if not 69 <= len(cert) <= max_size or cert[0] != tag:
        raise Refused()
    fields, rest = read_fields(cert[5:-64], count)
    if rest or fields[0] != label.encode():
        raise Refused()
    (header_version,) = struct.unpack_from(">I", cert, 1)
    if canonical_uint(fields[2], MAX_VERSION) != header_version:
        raise Refused()
    return header_version, fields


def tenant_signature_holds(signing_public_key: bytes, certificate: bytes, record, tenant_id: str,
                           tenant_key_version: int) -> bool:
    """The checks every verifier of a Tenant-signed certificate makes after parsing it."""
    return (record.tenant_id == tenant_id and tenant_key_version != 0
            and tenant_key_version == record.tenant_key_version and len(signing_public_key) == 32
            and p.ed25519_verify(signing_public_key, certificate[-64:], record.transcript()))


@dataclass
class AgentWriteContext:
    target_id: str
    identity_id: str
    auth_method_id: str

    def valid(self) -> bool:
        return (canonical_id(self.target_id, "tgt") and canonical_id(self.identity_id, "idn")
                and canonical_id(self.auth_method_id, "am"))

    def ids(self) -> tuple:
        return self.target_id, self.identity_id, self.auth_method_id


@dataclass
class GrantAttestation:
    tenant_id: str
    tenant_key_version: int
    tenant_public_key: bytes
    grant_id: str
    agent_id: str
    agent_key_version: int
    agent_public_key: bytes
    target_id: str
    identity_id: str
    access: str
    expires_at_millis: int = 0
    delegated_signing_public_key: bytes = field(default=b"")

    def valid(self, need_delegated_key: bool) -> bool:
        if not (canonical_id(self.tenant_id, "tnt") and valid_version(self.tenant_key_version)
                and nonzero_key(self.tenant_public_key) and canonical_id(self.grant_id, "grant")
                and canonical_id(self.agent_id, "agt") and self.agent_key_version == 1
                and nonzero_key(self.agent_public_key) and canonical_id(self.target_id, "tgt")
                and (self.identity_id == "" or canonical_id(self.identity_id, "idn"))
                and self.access in ACCESS_WORDS and valid_expiry(self.expires_at_millis)):
            return False
        key = self.delegated_signing_public_key
        if not delegated_access(self.access):
            return key == b""
        if need_delegated_key:
            return nonzero_key(key)
        return key == b"" or nonzero_key(key)

    def consent_fields(self) -> list:
        return [self.tenant_id, self.tenant_key_version, self.tenant_public_key, self.grant_id, self.agent_id,
                self.agent_key_version, self.agent_public_key, self.target_id, self.identity_id, self.access,
                expiry_string(self.expires_at_millis)]

    def transcript(self) -> bytes:
        return bind(GRANT_LABEL, *self.consent_fields(), self.delegated_signing_public_key)

    def seed_info(self) -> bytes:
        return bind(SEED_LABEL, *self.consent_fields())

    def covers(self, context: AgentWriteContext) -> bool:
        return (context.valid() and self.target_id == context.target_id
                and (self.identity_id == "" or self.identity_id == context.identity_id))


def seed_wrap_info(attestation: bytes) -> bytes:
    return bind(SEED_WRAP_LABEL, p.sha256(attestation))


def signing_seed_matches(seed: bytes, grant: GrantAttestation) -> bool:
    return (len(seed) == 32 and delegated_access(grant.access)
            and p.ed25519_public(seed) == grant.delegated_signing_public_key)


def parse_grant_attestation(attestation: bytes) -> GrantAttestation:
    try:
        version, f = split_certificate(attestation, 1, 1024, 13, GRANT_LABEL)
        grant = GrantAttestation(
            tenant_id=text(f[1]), tenant_key_version=version, tenant_public_key=f[3], grant_id=text(f[4]),
            agent_id=text(f[5]), agent_key_version=canonical_uint(f[6], 1), agent_public_key=f[7],
            target_id=text(f[8]), identity_id=text(f[9]), access=text(f[10]), expires_at_millis=expiry_field(f[11]),
            delegated_signing_public_key=f[12])
    except Refused:
        raise ErrInvalidGrantAttestation() from None
    if not grant.valid(need_delegated_key=True):
        raise ErrInvalidGrantAttestation()
    return grant


def issue_grant_attestation(tenant_private_key: bytes, grant: GrantAttestation) -> tuple:
    """(attestation, delegated seed or b"")."""
    try:
        own_public = public_key_for(tenant_private_key)
    except E2EEError:
        raise ErrInvalidGrantAttestation() from None
    if own_public != grant.tenant_public_key or grant.delegated_signing_public_key != b"" \
            or not grant.valid(need_delegated_key=False):
        raise ErrInvalidGrantAttestation()
    seed = b""
    if delegated_access(grant.access):
        seed = p.hkdf(tenant_private_key, b"", grant.seed_info(), 32)
        grant = GrantAttestation(**{**grant.__dict__, "delegated_signing_public_key": p.ed25519_public(seed)})
    transcript = grant.transcript()
    attestation = build_certificate(1, grant.tenant_key_version, transcript,
                                    tenant_sign(tenant_private_key, transcript))
    if len(attestation) > 1024:
        raise ErrInvalidGrantAttestation()
    return attestation, seed


def verify_grant_attestation(signing_public_key: bytes, attestation: bytes, tenant_id: str,
                             tenant_key_version: int) -> GrantAttestation:
    grant = parse_grant_attestation(attestation)
    if not tenant_signature_holds(signing_public_key, attestation, grant, tenant_id, tenant_key_version):
        raise ErrInvalidGrantAttestation()
    return grant


def verify_grant_for_write(signing_public_key: bytes, attestation: bytes, tenant_id: str, tenant_key_version: int,
                           grant_id: str, agent_id: str, agent_public_key: bytes, context: AgentWriteContext,
                           now_millis: int) -> GrantAttestation:
    grant = verify_grant_attestation(signing_public_key, attestation, tenant_id, tenant_key_version)
    if not (delegated_access(grant.access) and grant.grant_id == grant_id and grant.agent_id == agent_id
            and grant.agent_public_key == agent_public_key and grant.covers(context)
            and 1 <= now_millis <= MAX_EXPIRY
            and (grant.expires_at_millis == 0 or now_millis < grant.expires_at_millis)):
        raise ErrInvalidGrantAttestation()
    return grant


def wrap_agent_signing_seed(seed: bytes, signing_public_key: bytes, attestation: bytes, tenant_id: str,
                            tenant_key_version: int) -> bytes:
    grant = verify_grant_attestation(signing_public_key, attestation, tenant_id, tenant_key_version)
    if not signing_seed_matches(seed, grant):
        raise ErrInvalidGrantAttestation()
    return wrap(grant.agent_public_key, seed_wrap_info(attestation), seed)


def open_agent_signing_seed(agent_private_key: bytes, signing_public_key: bytes, attestation: bytes, seed_wrap: bytes,
                            tenant_id: str, tenant_key_version: int, grant_id: str, agent_id: str,
                            context: AgentWriteContext, now_millis: int) -> bytes:
    try:
        own_public = public_key_for(agent_private_key)
    except E2EEError:
        raise ErrInvalidGrantAttestation() from None
    grant = verify_grant_for_write(signing_public_key, attestation, tenant_id, tenant_key_version, grant_id,
                                   agent_id, own_public, context, now_millis)
    try:
        seed = unwrap(agent_private_key, seed_wrap_info(attestation), seed_wrap)
    except E2EEError:
        raise ErrInvalidGrantAttestation() from None
    if not signing_seed_matches(seed, grant):
        raise ErrInvalidGrantAttestation()
    return seed
