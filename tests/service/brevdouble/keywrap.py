"""X25519 key pairs, key wraps (HPKE), sealed payloads and the bindings of wraps and payloads."""

import os

from . import hpke
from . import primitives as p
from .encoding import bind
from .errors import E2EEError, ErrMalformedWrap

WRAP_SIZE = 81
WRAP_VERSION = 1
BACKUP_CODE_FORMAT = "crockford-b32-v1"


def generate_key_pair() -> tuple:
    """(private key, public key), 32 bytes each."""
    return p.x25519_generate()


def public_key_for(private_key: bytes) -> bytes:
    if len(private_key) != 32:
        raise E2EEError(f"e2ee: agent private key is {len(private_key)} bytes, want 32")
    try:
        return p.x25519_public(private_key)
    except ValueError as exc:
        raise E2EEError(f"e2ee: agent private key: {exc}") from None


def format_wrap(enc: bytes, ciphertext: bytes) -> bytes:
    return bytes([WRAP_VERSION]) + bytes(enc) + bytes(ciphertext)


def parse_wrap(wrap: bytes) -> tuple:
    if len(wrap) != WRAP_SIZE:
        raise ErrMalformedWrap(f": {len(wrap)} bytes, want {WRAP_SIZE}")
    if wrap[0] != WRAP_VERSION:
        raise ErrMalformedWrap(f": unknown format version {wrap[0]}")
    return bytes(wrap[1:33]), bytes(wrap[33:81])


def wrap(recipient_public_key: bytes, info: bytes, secret: bytes, ephemeral_private_key: bytes = None) -> bytes:
    if len(recipient_public_key) != 32:
        raise E2EEError(f"e2ee: recipient public key is {len(recipient_public_key)} bytes, want 32")
    try:
        enc, ct = hpke.seal_base(recipient_public_key, info, b"", secret, ephemeral_private_key)
    except hpke.HPKEError as exc:
        raise E2EEError(f"e2ee: seal: {exc}") from None
    return format_wrap(enc, ct)


def unwrap(private_key: bytes, info: bytes, wrapped: bytes) -> bytes:
    enc, ct = parse_wrap(wrapped)
    if len(private_key) != 32:
        raise E2EEError(f"e2ee: agent private key: key is {len(private_key)} bytes, want 32")
    try:
        return hpke.open_base(enc, private_key, info, b"", ct)
    except hpke.HPKEError as exc:
        raise E2EEError(f"e2ee: open: {exc}") from None


def _check_key(key: bytes):
    if len(key) != 32:
        raise E2EEError(f"e2ee: key is {len(key)} bytes, want 32 (AES-256)")


def seal_aead(key: bytes, aad: bytes, plaintext: bytes, nonce: bytes = None) -> bytes:
    _check_key(key)
    if nonce is None:
        nonce = os.urandom(12)
    if len(nonce) != 12:
        raise E2EEError(f"e2ee: nonce is {len(nonce)} bytes, want 12")
    return bytes(nonce) + p.aes_gcm_seal(key, nonce, aad, plaintext)


def open_aead(key: bytes, aad: bytes, blob: bytes) -> bytes:
    _check_key(key)
    if len(blob) < 28:
        raise E2EEError(f"e2ee: aead blob is {len(blob)} bytes, too short for nonce + tag")
    try:
        return p.aes_gcm_open(key, blob[:12], aad, blob[12:])
    except p.InvalidTag:
        raise E2EEError("e2ee: aead open: cipher: message authentication failed") from None


def dek_wrap_binding(tenant_id: str, secret_id: str, version: int, recipient_kind: str,
                     recipient_key_id: str, recipient_key_version: int) -> bytes:
    return bind("brevane:e2ee:dek-wrap:v1", tenant_id, secret_id, version, recipient_kind,
                recipient_key_id, recipient_key_version)


def tenant_key_wrap_binding(tenant_id: str, tenant_key_version: int, recipient_kind: str,
                            recipient_key_id: str, recipient_key_version: int) -> bytes:
    return bind("brevane:e2ee:tenant-key-wrap:v1", tenant_id, tenant_key_version, recipient_kind,
                recipient_key_id, recipient_key_version)


def backup_wrap_binding(tenant_id: str, tenant_key_version: int, backup_code_format: str = BACKUP_CODE_FORMAT) -> bytes:
    return bind("brevane:e2ee:backup-wrap:v1", tenant_id, tenant_key_version, backup_code_format)


def payload_aad(tenant_id: str, secret_id: str, version: int) -> bytes:
    return f"{tenant_id}|{secret_id}|payload|v{version}".encode()
