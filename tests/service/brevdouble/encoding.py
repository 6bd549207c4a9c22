"""Transcript framing, canonical ids, Crockford base32 and key fingerprints."""

import base64
import hashlib
import struct

from .errors import E2EEError, ErrCrockfordAlphabet, ErrCrockfordNonCanonical

ID_KINDS = ("tnt", "agt", "tgt", "idn", "am", "sec", "cap", "grant", "grp", "wap")

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
_CROCKFORD_VALUE = {c: i for i, c in enumerate(CROCKFORD)}

# Code points with the Unicode White_Space property.
WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)]
    + [" ", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


def field_bytes(value) -> bytes:
    """One element of a transcript: text as UTF-8, bytes raw, integers in decimal, None empty."""
    if value is None:
        return b""
    if isinstance(value, bool):
        raise TypeError("a transcript has no boolean elements")
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, str):
        return value.encode()
    return bytes(value)


def bind(label: str, *fields) -> bytes:
    out = bytearray()
    for element in (label, *fields):
        raw = field_bytes(element)
        out += struct.pack(">I", len(raw)) + raw
    return bytes(out)


def base32_id(raw: bytes) -> str:
    """Lowercase unpadded RFC 4648 base32: the text of a canonical id."""
    return base64.b32encode(raw).decode().rstrip("=").lower()


def canonical_id(value, kind: str) -> bool:
    raw = value.encode() if isinstance(value, str) else bytes(value)
    prefix = kind.encode() + b"_"
    if len(raw) != len(kind) + 33 or not raw.startswith(prefix):
        return False
    return all(0x61 <= b <= 0x7A or 0x32 <= b <= 0x37 for b in raw[len(prefix):])


def crockford_encode(data: bytes) -> str:
    out = []
    acc = 0
    bits = 0
    for byte in data:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append(CROCKFORD[(acc >> bits) & 31])
    if bits:
        out.append(CROCKFORD[(acc << (5 - bits)) & 31])
    return "".join(out)


def crockford_decode(text: str) -> bytes:
    out = bytearray()
    acc = 0
    bits = 0
    for ch in text:
        if ch not in _CROCKFORD_VALUE:
            raise ErrCrockfordAlphabet()
        acc = (acc << 5) | _CROCKFORD_VALUE[ch]
        bits += 5
        if bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
    if acc & ((1 << bits) - 1):
        raise ErrCrockfordNonCanonical()
    return bytes(out)


def crockford_normalize(text) -> str:
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", errors="replace")
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    out = []
    for ch in text[start:end].upper():
        if ch in WHITE_SPACE or ch in "-\ufeff":
            continue
        out.append({"I": "1", "L": "1", "O": "0"}.get(ch, ch))
    return "".join(out)


def group(text: str, n: int) -> str:
    return "-".join(text[i:i + n] for i in range(0, len(text), n))


def fingerprint(public_key: bytes) -> str:
    if len(public_key) != 32:
        raise E2EEError(f"e2ee: public key is {len(public_key)} bytes, want 32")
    return group(crockford_encode(hashlib.sha256(public_key).digest()[:16]), 4)


def same_fingerprint(a, b) -> bool:
    na = crockford_normalize(a)
    return na != "" and na == crockford_normalize(b)


def new_id(kind: str) -> str:
    """A fresh canonical id of a kind, as the service or the client mints them."""
    import os
    return kind + "_" + base32_id(os.urandom(20))
