"""Tenant key sets: signing key, birth records, owner attestations, owner and backup wraps, signing links."""

import os
from dataclasses import dataclass

from . import primitives as p
from .backupcode import recovery_key
from .encoding import bind
from .errors import E2EEError, ErrBackupCodeDoesNotOpen, ErrKeyPlaneDisagrees
from .keywrap import (BACKUP_CODE_FORMAT, backup_wrap_binding, generate_key_pair, open_aead, public_key_for,
                      seal_aead, tenant_key_wrap_binding, wrap)

SIGNING_SEED_INFO = b"brevane:e2ee:secret-signing-key:v1"
OWNER_ATTESTATION_KEY_INFO = b"brevane:e2ee:tenant-key-owner-attestation-key:v1"

BIRTH_KINDS = {"first": 0, "re-key": 1, "reset": 2}


def signing_seed(tenant_private_key: bytes) -> bytes:
    if len(tenant_private_key) != 32:
        raise E2EEError(f"e2ee: tenant private key is {len(tenant_private_key)} bytes, want 32")
    return p.hkdf(tenant_private_key, b"", SIGNING_SEED_INFO, 32)


def signing_public_key(tenant_private_key: bytes) -> bytes:
    return p.ed25519_public(signing_seed(tenant_private_key))


def tenant_sign(tenant_private_key: bytes, message: bytes) -> bytes:
    """Ed25519 signature by the Tenant signing key of a Tenant private key."""
    return p.ed25519_sign(signing_seed(tenant_private_key), message)


# Birth records.

def birth_record_transcript(tenant_id: str, version: int, kind: str) -> bytes:
    previous = version - 1 if kind == "re-key" else None
    return bind("brevane:e2ee:tenant-key-birth-record:v1", tenant_id, version, kind, previous)


def sign_birth_record(tenant_private_key: bytes, tenant_id: str, version: int, kind: str) -> bytes:
    if kind not in BIRTH_KINDS:
        raise E2EEError(f'e2ee: unknown birth kind "{kind}"')
    if version < 1 or (kind == "re-key" and version < 2):
        raise E2EEError(f"e2ee: Tenant Key version {version} cannot be born by {kind}")
    signature = tenant_sign(tenant_private_key, birth_record_transcript(tenant_id, version, kind))
    return bytes([1, BIRTH_KINDS[kind]]) + signature


def verify_birth_record(signing_public: bytes, record: bytes, tenant_id: str, version: int):
    """The birth kind, or None."""
    if len(record) != 66 or record[0] != 1 or len(signing_public) != 32:
        return None
    for kind, code in BIRTH_KINDS.items():
        if code == record[1]:
            if p.ed25519_verify(signing_public, record[2:], birth_record_transcript(tenant_id, version, kind)):
                return kind
            return None
    return None


# Owner attestations.

def owner_attestation_binding(tenant_id: str, tenant_key_version: int, tenant_public_key: bytes,
                              owner_key_id: str, owner_key_version: int = 1) -> bytes:
    return bind("brevane:e2ee:tenant-key-owner-attestation:v1", tenant_id, tenant_key_version,
                tenant_public_key, owner_key_id, owner_key_version)


def _owner_attestation_mac(owner_private_key: bytes, tenant_id, version, tenant_public_key, owner_id, owner_version):
    if len(owner_private_key) != 32 or len(tenant_public_key) != 32:
        raise E2EEError("e2ee: owner attestation needs a 32-byte owner key and Tenant public key")
    mac_key = p.hkdf(owner_private_key, b"", OWNER_ATTESTATION_KEY_INFO, 32)
    return p.hmac_sha256(mac_key, owner_attestation_binding(tenant_id, version, tenant_public_key, owner_id,
                                                            owner_version))


def seal_owner_attestation(owner_private_key: bytes, tenant_id: str, tenant_key_version: int,
                           tenant_public_key: bytes, owner_key_id: str, owner_key_version: int = 1) -> bytes:
    return b"\x01" + _owner_attestation_mac(owner_private_key, tenant_id, tenant_key_version, tenant_public_key,
                                            owner_key_id, owner_key_version)


def verify_owner_attestation(owner_private_key: bytes, attestation: bytes, tenant_id: str, tenant_key_version: int,
                             tenant_public_key: bytes, owner_key_id: str, owner_key_version: int = 1) -> bool:
    if len(attestation) != 33 or attestation[0] != 1:
        return False
    try:
        mac = _owner_attestation_mac(owner_private_key, tenant_id, tenant_key_version, tenant_public_key,
                                     owner_key_id, owner_key_version)
    except E2EEError:
        return False
    return p.ct_equal(mac, attestation[1:])


# Owner wraps.

def owner_wrap(owner_public_key: bytes, tenant_private_key: bytes, tenant_id: str, version: int,
               owner_id: str) -> bytes:
    return wrap(owner_public_key, tenant_key_wrap_binding(tenant_id, version, "principal", owner_id, 1),
                tenant_private_key)


# Backup wraps.

def seal_backup_wrap(entropy: bytes, tenant_private_key: bytes, tenant_id: str, version: int,
                     salt: bytes = None) -> tuple:
    """(backup wrap, salt)."""
    if len(entropy) != 16 or len(tenant_private_key) != 32:
        raise E2EEError("e2ee: backup wrap needs 16 bytes of code entropy and a 32-byte key")
    if salt is None:
        salt = os.urandom(16)
    key = recovery_key(entropy, salt)
    return seal_aead(key, backup_wrap_binding(tenant_id, version), tenant_private_key), salt


def open_backup_wrap(entropy: bytes, salt: bytes, backup_wrap: bytes, tenant_id: str, version: int) -> bytes:
    return open_aead(recovery_key(entropy, salt), backup_wrap_binding(tenant_id, version), backup_wrap)


# Key sets.

@dataclass
class KeySet:
    key_version: int
    public_key: bytes
    owner_wrap: bytes
    owner_attestation: bytes
    backup_wrap: bytes
    backup_hkdf_salt: bytes
    backup_code_format: str
    signing_public_key: bytes
    birth_record: bytes

    def to_json(self) -> dict:
        import base64
        b64 = lambda raw: base64.b64encode(raw).decode()  # noqa: E731
        return {
            "key_version": self.key_version,
            "public_key": b64(self.public_key),
            "owner_wrap": b64(self.owner_wrap),
            "owner_attestation": b64(self.owner_attestation),
            "backup_wrap": b64(self.backup_wrap),
            "backup_hkdf_salt": b64(self.backup_hkdf_salt),
            "backup_code_format": self.backup_code_format,
            "signing_public_key": b64(self.signing_public_key),
            "birth_record": b64(self.birth_record),
        }


def seal_key_set(owner_private_key: bytes, tenant_id: str, owner_id: str, version: int, kind: str,
                 entropy: bytes, tenant_key_pair: tuple = None) -> tuple:
    """(KeySet, Tenant private key); the second is kept by the double, which plays the owner side too."""
    owner_public = public_key_for(owner_private_key)
    tenant_private, tenant_public = tenant_key_pair or generate_key_pair()
    owner_wrapped = owner_wrap(owner_public, tenant_private, tenant_id, version, owner_id)
    backup, salt = seal_backup_wrap(entropy, tenant_private, tenant_id, version)
    key_set = KeySet(
        key_version=version,
        public_key=tenant_public,
        owner_wrap=owner_wrapped,
        owner_attestation=seal_owner_attestation(owner_private_key, tenant_id, version, tenant_public, owner_id),
        backup_wrap=backup,
        backup_hkdf_salt=salt,
        backup_code_format=BACKUP_CODE_FORMAT,
        signing_public_key=signing_public_key(tenant_private),
        birth_record=sign_birth_record(tenant_private, tenant_id, version, kind),
    )
    return key_set, tenant_private


def seal_first_key_set(owner_private_key: bytes, tenant_id: str, owner_id: str, entropy: bytes) -> tuple:
    return seal_key_set(owner_private_key, tenant_id, owner_id, 1, "first", entropy)


def seal_reset_key_set(owner_private_key: bytes, tenant_id: str, owner_id: str, version: int,
                       entropy: bytes) -> tuple:
    if version < 2:
        raise E2EEError(f"e2ee: a reset set is the second Tenant Key version or later, not {version}")
    return seal_key_set(owner_private_key, tenant_id, owner_id, version, "reset", entropy)


def open_tenant_key_with_backup_code(entropy: bytes, salt: bytes, backup_wrap: bytes, tenant_id: str, version: int,
                                     public_key: bytes, served_signing_key: bytes = b"",
                                     served_birth_record: bytes = b"") -> tuple:
    """(Tenant private key, Tenant public key, signing public key)."""
    try:
        tenant_private = open_backup_wrap(entropy, salt, backup_wrap, tenant_id, version)
    except E2EEError as exc:
        raise ErrBackupCodeDoesNotOpen(f" (version {version}): {exc}") from None
    derived_public = public_key_for(tenant_private)
    if derived_public != public_key:
        raise ErrKeyPlaneDisagrees(f": the key it opens does not derive the public key served for version {version}")
    derived_signing = signing_public_key(tenant_private)
    if served_signing_key and served_signing_key != derived_signing:
        raise ErrKeyPlaneDisagrees(f": the key it opens does not derive the signing key served for version {version}")
    if served_birth_record and verify_birth_record(derived_signing, served_birth_record, tenant_id, version) is None:
        raise ErrKeyPlaneDisagrees(
            f": the birth record served for version {version} does not verify under the key it opens")
    return tenant_private, derived_public, derived_signing


def seal_owner_rewrap(new_owner_private_key: bytes, tenant_private_key: bytes, tenant_id: str, version: int,
                      new_owner_id: str) -> tuple:
    """(owner wrap, owner attestation)."""
    new_owner_public = public_key_for(new_owner_private_key)
    tenant_public = public_key_for(tenant_private_key)
    wrapped = owner_wrap(new_owner_public, tenant_private_key, tenant_id, version, new_owner_id)
    attestation = seal_owner_attestation(new_owner_private_key, tenant_id, version, tenant_public, new_owner_id)
    return wrapped, attestation


# Signing links: the signing key of version N-1 vouches for that of version N.

def signing_link_transcript(tenant_id: str, previous_version: int, previous_signing_key: bytes, version: int,
                            signing_key: bytes, tenant_public_key: bytes) -> bytes:
    return bind("brevane:e2ee:tenant-signing-link:v1", tenant_id, previous_version, previous_signing_key, version,
                signing_key, tenant_public_key)


def make_signing_link(previous_tenant_private_key: bytes, tenant_id: str, previous_version: int, version: int,
                      signing_key: bytes, tenant_public_key: bytes) -> bytes:
    previous_signing = signing_public_key(previous_tenant_private_key)
    transcript = signing_link_transcript(tenant_id, previous_version, previous_signing, version, signing_key,
                                         tenant_public_key)
    return b"\x01" + tenant_sign(previous_tenant_private_key, transcript)


def verify_signing_link(link: bytes, tenant_id: str, previous_version: int, previous_signing_key: bytes,
                        version: int, signing_key: bytes, tenant_public_key: bytes) -> bool:
    if len(link) != 65 or link[0] != 1 or len(previous_signing_key) != 32:
        return False
    transcript = signing_link_transcript(tenant_id, previous_version, previous_signing_key, version, signing_key,
                                         tenant_public_key)
    return p.ed25519_verify(previous_signing_key, link[1:], transcript)
