"""Thin helpers over the platform primitives (python3-cryptography and hashlib)."""

import hashlib
import hmac as _hmac

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat

__all__ = [
    "InvalidTag", "sha256", "hmac_sha256", "hkdf_extract", "hkdf_expand", "hkdf",
    "x25519_public", "x25519_generate", "x25519_dh", "ed25519_public", "ed25519_sign",
    "ed25519_verify", "aes_gcm_seal", "aes_gcm_open", "ct_equal",
]


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def hmac_sha256(key: bytes, message: bytes) -> bytes:
    return _hmac.new(key, message, hashlib.sha256).digest()


def hkdf_extract(salt: bytes, ikm: bytes) -> bytes:
    return hmac_sha256(salt, ikm)


def hkdf_expand(prk: bytes, info: bytes, length: int) -> bytes:
    if length > 255 * 32:
        raise ValueError("hkdf: output too long")
    out = b""
    block = b""
    counter = 1
    while len(out) < length:
        block = hmac_sha256(prk, block + info + bytes([counter]))
        out += block
        counter += 1
    return out[:length]


def hkdf(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    """HKDF-SHA256; an empty salt is the RFC's string of zero bytes, which HMAC pads to the same key."""
    return hkdf_expand(hkdf_extract(salt, ikm), info, length)


def _raw_public(key) -> bytes:
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def x25519_generate() -> tuple:
    key = X25519PrivateKey.generate()
    return key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()), _raw_public(key)


def x25519_public(private_key: bytes) -> bytes:
    return _raw_public(X25519PrivateKey.from_private_bytes(bytes(private_key)))


def x25519_dh(private_key: bytes, public_key: bytes) -> bytes:
    """X25519 shared secret; an all-zero result (a low-order peer key) is refused."""
    shared = X25519PrivateKey.from_private_bytes(bytes(private_key)).exchange(
        X25519PublicKey.from_public_bytes(bytes(public_key)))
    if shared == bytes(32):
        raise ValueError("x25519: all-zero shared secret")
    return shared


def ed25519_public(seed: bytes) -> bytes:
    return _raw_public(Ed25519PrivateKey.from_private_bytes(bytes(seed)))


def ed25519_sign(seed: bytes, message: bytes) -> bytes:
    return Ed25519PrivateKey.from_private_bytes(bytes(seed)).sign(message)


def ed25519_verify(public_key: bytes, signature: bytes, message: bytes) -> bool:
    if len(public_key) != 32 or len(signature) != 64:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(bytes(public_key)).verify(bytes(signature), message)
    except (InvalidSignature, ValueError):
        return False
    return True


def aes_gcm_seal(key: bytes, nonce: bytes, aad: bytes, plaintext: bytes) -> bytes:
    return AESGCM(bytes(key)).encrypt(bytes(nonce), bytes(plaintext), bytes(aad))


def aes_gcm_open(key: bytes, nonce: bytes, aad: bytes, ciphertext: bytes) -> bytes:
    """Raises InvalidTag when authentication fails."""
    return AESGCM(bytes(key)).decrypt(bytes(nonce), bytes(ciphertext), bytes(aad))


def ct_equal(a: bytes, b: bytes) -> bool:
    return _hmac.compare_digest(bytes(a), bytes(b))
