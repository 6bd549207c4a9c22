"""Backup Codes (BV1-...) and the recovery key derived from them."""

import os

from . import primitives as p
from .encoding import crockford_decode, crockford_encode, crockford_normalize, group
from .errors import (ErrBackupCodeAlphabet, ErrBackupCodeChecksum, ErrBackupCodeLength, ErrBackupCodePrefix,
                     ErrBackupCodeTypo, ErrCrockfordNonCanonical, FixedError)

CHECKSUM_LABEL = b"brevane:e2ee:backup-checksum:v1"
RECOVERY_INFO = b"brevane:e2ee:backup-recovery:v1"


def backup_checksum(entropy: bytes) -> str:
    return crockford_encode(p.sha256(CHECKSUM_LABEL + bytes(entropy)))[:2]


def format_backup_code(entropy: bytes) -> str:
    return "BV1-" + group(crockford_encode(entropy) + backup_checksum(entropy), 4)


def new_backup_code() -> tuple:
    entropy = os.urandom(16)
    return format_backup_code(entropy), entropy


def parse_backup_code(text) -> bytes:
    norm = crockford_normalize(text)
    if not norm.startswith("BV1"):
        raise ErrBackupCodePrefix()
    raw = norm.encode()
    if len(raw) != 31:
        raise ErrBackupCodeLength()
    try:
        # Byte positions, as typed text may hold characters of several bytes; those are outside the alphabet.
        entropy = crockford_decode(raw[3:29].decode("latin-1"))
    except ErrCrockfordNonCanonical as exc:
        raise ErrBackupCodeTypo(": " + str(exc)) from None
    except FixedError as exc:
        raise ErrBackupCodeAlphabet(": " + str(exc)) from None
    if not p.ct_equal(backup_checksum(entropy).encode(), raw[29:31]):
        raise ErrBackupCodeChecksum()
    return entropy


def recovery_key(entropy: bytes, salt: bytes) -> bytes:
    return p.hkdf(entropy, salt, RECOVERY_INFO, 32)
