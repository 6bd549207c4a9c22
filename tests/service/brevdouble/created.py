"""Create capabilities, created Grants, created ids, created-chain signatures (tag 3) and target seeds."""

import os
import struct
from dataclasses import dataclass

from . import primitives as p
from .agentsig import AgentVersionFields, frame_context, read_context, read_embedded
from .certs import (AgentWriteContext, MAX_EXPIRY, MAX_VERSION, Refused, build_certificate, canonical_uint,
                    expiry_field, expiry_string, nonzero_key, split_certificate, tenant_signature_holds, text,
                    valid_expiry)
from .encoding import base32_id, bind, canonical_id
from .errors import (E2EEError, ErrInvalidCreateCapability, ErrInvalidCreatedGrant, ErrInvalidCreatedSignature,
                     ErrInvalidCreationManifest)
from .keywrap import public_key_for, unwrap, wrap
from .tenantkey import tenant_sign

CAPABILITY_LABEL = "brevane:e2ee:create-capability:v1"
GRANT_LABEL = "brevane:e2ee:created-grant:v1"
ID_LABEL = "brevane:e2ee:created-resource-id:v1"
TRANSCRIPT_LABEL = "brevane:e2ee:created-secret-version-signature:v1"
SEED_WRAP_LABEL = "brevane:e2ee:created-target-writer-seed-wrap:v1"
DERIVED_KINDS = ("tgt", "grant", "idn", "am", "sec")


def created_access(mode: str) -> str:
    return "supervised-write" if mode == "supervised" else ""


def stored_access(mode: str) -> str:
    return "write" if mode == "free" else created_access(mode)


def access_for(mode: str, free: bool) -> str:
    return stored_access(mode) if free else created_access(mode)


def derive_created_id(tenant_id: str, capability_id: str, digest: bytes, kind: str, nonce: bytes, index: int) -> str:
    if not (canonical_id(tenant_id, "tnt") and canonical_id(capability_id, "cap") and len(digest) == 32
            and nonzero_key(nonce) and kind in DERIVED_KINDS and 0 <= index <= 255):
        raise ErrInvalidCreationManifest()
    message = bind(ID_LABEL, tenant_id, capability_id, digest, nonce, kind, index)
    return kind + "_" + base32_id(p.sha256(message)[:20])


@dataclass
class CreateCapability:
    tenant_id: str
    tenant_key_version: int
    tenant_public_key: bytes
    capability_id: str
    agent_id: str
    agent_key_version: int
    agent_public_key: bytes
    mode: str
    expires_at_millis: int
    delegated_signing_public_key: bytes

    def valid_for(self, free: bool) -> bool:
        return (canonical_id(self.tenant_id, "tnt") and 1 <= self.tenant_key_version <= MAX_VERSION
                and nonzero_key(self.tenant_public_key) and canonical_id(self.capability_id, "cap")
                and canonical_id(self.agent_id, "agt") and self.agent_key_version == 1
                and nonzero_key(self.agent_public_key) and access_for(self.mode, free) != ""
                and valid_expiry(self.expires_at_millis) and nonzero_key(self.delegated_signing_public_key))

    def transcript(self) -> bytes:
        return bind(CAPABILITY_LABEL, self.tenant_id, self.tenant_key_version, self.tenant_public_key,
                    self.capability_id, self.agent_id, self.agent_key_version, self.agent_public_key, self.mode,
                    expiry_string(self.expires_at_millis), self.delegated_signing_public_key)


@dataclass
class CreatedGrant:
    tenant_id: str
    tenant_key_version: int
    capability_id: str
    capability_digest: bytes
    manifest_digest: bytes
    nonce: bytes
    grant_id: str
    target_id: str
    agent_id: str
    agent_key_version: int
    agent_public_key: bytes
    access: str
    expires_at_millis: int
    target_writer_public_key: bytes

    def _derived_is(self, kind: str, value: str) -> bool:
        try:
            return derive_created_id(self.tenant_id, self.capability_id, self.capability_digest, kind,
                                     self.nonce, 0) == value
        except E2EEError:
            return False

    def valid(self) -> bool:
        return (canonical_id(self.tenant_id, "tnt") and canonical_id(self.capability_id, "cap")
                and canonical_id(self.agent_id, "agt") and 1 <= self.tenant_key_version <= MAX_VERSION
                and len(self.capability_digest) == 32 and len(self.manifest_digest) == 32
                and self._derived_is("grant", self.grant_id) and self._derived_is("tgt", self.target_id)
                and self.agent_key_version == 1 and nonzero_key(self.agent_public_key)
                and self.access in ("write", "supervised-write") and valid_expiry(self.expires_at_millis)
                and nonzero_key(self.target_writer_public_key))

    def transcript(self) -> bytes:
        return bind(GRANT_LABEL, self.tenant_id, self.tenant_key_version, self.capability_id,
                    self.capability_digest, self.manifest_digest, self.nonce, self.grant_id, self.target_id,
                    self.agent_id, self.agent_key_version, self.agent_public_key, self.access,
                    expiry_string(self.expires_at_millis), self.target_writer_public_key)


def parse_create_capability_with(certificate: bytes, free: bool) -> CreateCapability:
    try:
        version, f = split_certificate(certificate, 4, 512, 11, CAPABILITY_LABEL)
        cap = CreateCapability(text(f[1]), version, f[3], text(f[4]), text(f[5]), canonical_uint(f[6], 1), f[7],
                               text(f[8]), expiry_field(f[9]), f[10])
    except Refused:
        raise ErrInvalidCreateCapability() from None
    if not cap.valid_for(free):
        raise ErrInvalidCreateCapability()
    return cap


def parse_create_capability(certificate: bytes) -> CreateCapability:
    return parse_create_capability_with(certificate, False)


def verify_create_capability(signing_public_key: bytes, certificate: bytes, tenant_id: str, tenant_key_version: int,
                             free: bool) -> CreateCapability:
    cap = parse_create_capability_with(certificate, free)
    if not tenant_signature_holds(signing_public_key, certificate, cap, tenant_id, tenant_key_version):
        raise ErrInvalidCreateCapability()
    return cap


def parse_created_grant(assignment: bytes) -> CreatedGrant:
    try:
        version, f = split_certificate(assignment, 5, 640, 15, GRANT_LABEL)
        if len(f[6]) != 32:
            raise Refused()
        grant = CreatedGrant(text(f[1]), version, text(f[3]), f[4], f[5], f[6], text(f[7]), text(f[8]), text(f[9]),
                             canonical_uint(f[10], 1), f[11], text(f[12]), expiry_field(f[13]), f[14])
    except Refused:
        raise ErrInvalidCreatedGrant() from None
    if not grant.valid():
        raise ErrInvalidCreatedGrant()
    return grant


def _within_capability(cap: CreateCapability, grant: CreatedGrant) -> bool:
    if cap.expires_at_millis == 0:
        return True
    return grant.expires_at_millis != 0 and grant.expires_at_millis <= cap.expires_at_millis


def link_grant(certificate: bytes, cap: CreateCapability, grant: CreatedGrant, free: bool) -> bool:
    access = access_for(cap.mode, free)
    return (grant.tenant_id == cap.tenant_id and grant.tenant_key_version == cap.tenant_key_version
            and grant.capability_id == cap.capability_id and grant.capability_digest == p.sha256(certificate)
            and grant.agent_id == cap.agent_id and grant.agent_key_version == cap.agent_key_version
            and grant.agent_public_key == cap.agent_public_key and access != "" and grant.access == access
            and _within_capability(cap, grant)
            and grant.target_writer_public_key != cap.delegated_signing_public_key)


def verify_created_grant_with(signing_public_key: bytes, certificate: bytes, assignment: bytes, tenant_id: str,
                              tenant_key_version: int, free: bool) -> tuple:
    try:
        cap = verify_create_capability(signing_public_key, certificate, tenant_id, tenant_key_version, free)
        grant = parse_created_grant(assignment)
    except E2EEError:
        raise ErrInvalidCreatedGrant() from None
    if not link_grant(certificate, cap, grant, free) or not p.ed25519_verify(
            cap.delegated_signing_public_key, assignment[-64:], grant.transcript()):
        raise ErrInvalidCreatedGrant()
    return cap, grant


def verify_created_grant(signing_public_key: bytes, certificate: bytes, assignment: bytes, tenant_id: str,
                         tenant_key_version: int) -> tuple:
    return verify_created_grant_with(signing_public_key, certificate, assignment, tenant_id, tenant_key_version,
                                     False)


def seed_matches(seed: bytes, public_key: bytes) -> bool:
    return len(seed) == 32 and len(public_key) == 32 and p.ed25519_public(seed) == public_key


# The issuing side (the owner's browser), which the double plays.

def issue_create_capability(tenant_private_key: bytes, cap: CreateCapability) -> bytes:
    if not cap.valid_for(True):
        raise ErrInvalidCreateCapability()
    transcript = cap.transcript()
    return build_certificate(4, cap.tenant_key_version, transcript, tenant_sign(tenant_private_key, transcript))


def new_created_grant(certificate: bytes, cap: CreateCapability, target_writer_public_key: bytes,
                      nonce: bytes = None, manifest_digest: bytes = None, expires_at_millis: int = 0,
                      access: str = None) -> CreatedGrant:
    nonce = nonce if nonce is not None else os.urandom(32)
    digest = p.sha256(certificate)

    def derived(kind):
        return derive_created_id(cap.tenant_id, cap.capability_id, digest, kind, nonce, 0)

    return CreatedGrant(
        tenant_id=cap.tenant_id, tenant_key_version=cap.tenant_key_version, capability_id=cap.capability_id,
        capability_digest=digest, manifest_digest=manifest_digest if manifest_digest is not None else os.urandom(32),
        nonce=nonce, grant_id=derived("grant"), target_id=derived("tgt"), agent_id=cap.agent_id,
        agent_key_version=1, agent_public_key=cap.agent_public_key,
        access=access if access is not None else stored_access(cap.mode), expires_at_millis=expires_at_millis,
        target_writer_public_key=target_writer_public_key)


def issue_created_grant(capability_seed: bytes, grant: CreatedGrant) -> bytes:
    transcript = grant.transcript()
    return build_certificate(5, grant.tenant_key_version, transcript, p.ed25519_sign(capability_seed, transcript))


def created_target_seed_wrap_info(assignment: bytes) -> bytes:
    return bind(SEED_WRAP_LABEL, p.sha256(assignment))


def wrap_created_target_seed(seed: bytes, assignment: bytes, agent_public_key: bytes) -> bytes:
    return wrap(agent_public_key, created_target_seed_wrap_info(assignment), seed)


# Created-chain version signatures.

def created_version_transcript(issuer_version: int, certificate: bytes, assignment: bytes,
                               fields: AgentVersionFields) -> bytes:
    c = fields.context
    return bind(TRANSCRIPT_LABEL, fields.tenant_id, fields.secret_id, fields.version, fields.secret_type,
                issuer_version, c.target_id, c.identity_id, c.auth_method_id, p.sha256(certificate),
                p.sha256(assignment), fields.ciphertext_digest)


@dataclass
class CreatedSignature:
    issuer_version: int
    context: AgentWriteContext
    certificate: bytes
    assignment: bytes
    signature: bytes
    capability: CreateCapability
    grant: CreatedGrant


def sign_created_version(seed: bytes, certificate: bytes, assignment: bytes, fields: AgentVersionFields) -> bytes:
    try:
        cap = parse_create_capability(certificate)
        grant = parse_created_grant(assignment)
    except E2EEError:
        raise ErrInvalidCreatedSignature() from None
    if not (link_grant(certificate, cap, grant, False) and fields.valid() and fields.tenant_id == cap.tenant_id
            and fields.context.target_id == grant.target_id
            and seed_matches(seed, grant.target_writer_public_key)):
        raise ErrInvalidCreatedSignature()
    version = cap.tenant_key_version
    signature = (b"\x03" + struct.pack(">I", version) + frame_context(fields.context)
                 + struct.pack(">H", len(certificate)) + certificate
                 + struct.pack(">H", len(assignment)) + assignment
                 + p.ed25519_sign(seed, created_version_transcript(version, certificate, assignment, fields)))
    if len(signature) > 2048:
        raise ErrInvalidCreatedSignature()
    return signature


def parse_created_signature(signature: bytes, free: bool) -> CreatedSignature:
    try:
        if not 5 <= len(signature) <= 2048 or signature[0] != 3:
            raise Refused()
        context, rest = read_context(signature[5:])
        if len(rest) < 2:
            raise Refused()
        (c,) = struct.unpack_from(">H", rest)
        if c > 512 or len(rest) - 2 < c + 2:
            raise Refused()
        certificate, rest = read_embedded(rest, 512)
        (g,) = struct.unpack_from(">H", rest)
        if g > 640 or len(rest) - 2 != g + 64:
            raise Refused()
        assignment = bytes(rest[2:2 + g])
        try:
            cap = parse_create_capability_with(certificate, free)
            grant = parse_created_grant(assignment)
        except E2EEError:
            raise Refused() from None
        (issuer,) = struct.unpack_from(">I", signature, 1)
        if (issuer != cap.tenant_key_version or not link_grant(certificate, cap, grant, free)
                or grant.target_id != context.target_id):
            raise Refused()
        return CreatedSignature(issuer, context, certificate, assignment, bytes(rest[-64:]), cap, grant)
    except Refused:
        raise ErrInvalidCreatedSignature() from None


def parse_stored_created_signature(signature: bytes) -> CreatedSignature:
    return parse_created_signature(signature, True)


def verify_created_version(signing_public_key: bytes, signature: bytes, issuer_version: int,
                           fields: AgentVersionFields) -> bool:
    if not fields.valid():
        return False
    try:
        parsed = parse_stored_created_signature(signature)
        if parsed.context != fields.context or parsed.issuer_version != issuer_version:
            return False
        _, grant = verify_created_grant_with(signing_public_key, parsed.certificate, parsed.assignment,
                                             fields.tenant_id, issuer_version, True)
    except E2EEError:
        return False
    if grant.target_id != fields.context.target_id:
        return False
    transcript = created_version_transcript(parsed.issuer_version, parsed.certificate, parsed.assignment, fields)
    return p.ed25519_verify(grant.target_writer_public_key, parsed.signature, transcript)


def open_created_target_seed(agent_private_key: bytes, signing_public_key: bytes, certificate: bytes,
                             assignment: bytes, seed_wrap: bytes, tenant_id: str, tenant_key_version: int,
                             grant_id: str, agent_id: str, now_millis: int) -> bytes:
    try:
        own_public = public_key_for(agent_private_key)
        _, grant = verify_created_grant(signing_public_key, certificate, assignment, tenant_id, tenant_key_version)
    except E2EEError:
        raise ErrInvalidCreatedGrant() from None
    if not (grant.grant_id == grant_id and grant.agent_id == agent_id and grant.agent_public_key == own_public
            and 1 <= now_millis <= MAX_EXPIRY
            and (grant.expires_at_millis == 0 or now_millis < grant.expires_at_millis)):
        raise ErrInvalidCreatedGrant()
    try:
        seed = unwrap(agent_private_key, created_target_seed_wrap_info(assignment), seed_wrap)
    except E2EEError:
        raise ErrInvalidCreatedGrant() from None
    if not seed_matches(seed, grant.target_writer_public_key):
        raise ErrInvalidCreatedGrant()
    return seed
