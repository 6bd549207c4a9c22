"""HPKE base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM (RFC 9180).

Composed from X25519, HMAC-SHA256 and AES-GCM; nothing here knows the vault's formats.
"""

import struct

from . import primitives as p

KEM_ID = 0x0020
KDF_ID = 0x0001
AEAD_ID = 0x0002
MODE_BASE = 0x00

N_SECRET = 32
N_ENC = 32
N_PK = 32
N_SK = 32
N_K = 32
N_N = 12
N_H = 32

KEM_SUITE = b"KEM" + struct.pack(">H", KEM_ID)
HPKE_SUITE = b"HPKE" + struct.pack(">HHH", KEM_ID, KDF_ID, AEAD_ID)


class HPKEError(Exception):
    pass


def labeled_extract(suite: bytes, salt: bytes, label: bytes, ikm: bytes) -> bytes:
    return p.hkdf_extract(salt, b"HPKE-v1" + suite + label + ikm)


def labeled_expand(suite: bytes, prk: bytes, label: bytes, info: bytes, length: int) -> bytes:
    labeled_info = struct.pack(">H", length) + b"HPKE-v1" + suite + label + info
    return p.hkdf_expand(prk, labeled_info, length)


def derive_key_pair(ikm: bytes) -> tuple:
    dkp_prk = labeled_extract(KEM_SUITE, b"", b"dkp_prk", ikm)
    sk = labeled_expand(KEM_SUITE, dkp_prk, b"sk", b"", N_SK)
    return sk, p.x25519_public(sk)


def _dh(sk: bytes, pk: bytes) -> bytes:
    try:
        return p.x25519_dh(sk, pk)
    except ValueError as exc:
        raise HPKEError(f"hpke: dh: {exc}") from None


def _extract_and_expand(dh: bytes, kem_context: bytes) -> bytes:
    eae_prk = labeled_extract(KEM_SUITE, b"", b"eae_prk", dh)
    return labeled_expand(KEM_SUITE, eae_prk, b"shared_secret", kem_context, N_SECRET)


def encap(pk_r: bytes, sk_e: bytes = None) -> tuple:
    """(shared secret, enc); sk_e fixes the ephemeral key for test vectors."""
    if sk_e is None:
        sk_e, pk_e = p.x25519_generate()
    else:
        pk_e = p.x25519_public(sk_e)
    dh = _dh(sk_e, pk_r)
    return _extract_and_expand(dh, pk_e + pk_r), pk_e


def decap(enc: bytes, sk_r: bytes) -> bytes:
    if len(enc) != N_ENC:
        raise HPKEError("hpke: bad encapsulated key length")
    dh = _dh(sk_r, enc)
    return _extract_and_expand(dh, enc + p.x25519_public(sk_r))


class Context:
    def __init__(self, key: bytes, base_nonce: bytes, exporter_secret: bytes, role: str):
        self.key = key
        self.base_nonce = base_nonce
        self.exporter_secret = exporter_secret
        self.seq = 0
        self.role = role

    def _nonce(self) -> bytes:
        seq = self.seq.to_bytes(N_N, "big")
        return bytes(a ^ b for a, b in zip(self.base_nonce, seq))

    def _advance(self):
        if self.seq >= (1 << (8 * N_N)) - 1:
            raise HPKEError("hpke: message limit reached")
        self.seq += 1

    def seal(self, aad: bytes, pt: bytes) -> bytes:
        assert self.role == "S"
        ct = p.aes_gcm_seal(self.key, self._nonce(), aad, pt)
        self._advance()
        return ct

    def open(self, aad: bytes, ct: bytes) -> bytes:
        assert self.role == "R"
        try:
            pt = p.aes_gcm_open(self.key, self._nonce(), aad, ct)
        except p.InvalidTag:
            raise HPKEError("hpke: open failed") from None
        self._advance()
        return pt

    def export(self, exporter_context: bytes, length: int) -> bytes:
        return labeled_expand(HPKE_SUITE, self.exporter_secret, b"sec", exporter_context, length)


def key_schedule_values(shared_secret: bytes, info: bytes) -> dict:
    psk = b""
    psk_id = b""
    psk_id_hash = labeled_extract(HPKE_SUITE, b"", b"psk_id_hash", psk_id)
    info_hash = labeled_extract(HPKE_SUITE, b"", b"info_hash", info)
    context = bytes([MODE_BASE]) + psk_id_hash + info_hash
    secret = labeled_extract(HPKE_SUITE, shared_secret, b"secret", psk)
    return {
        "key_schedule_context": context,
        "secret": secret,
        "key": labeled_expand(HPKE_SUITE, secret, b"key", context, N_K),
        "base_nonce": labeled_expand(HPKE_SUITE, secret, b"base_nonce", context, N_N),
        "exporter_secret": labeled_expand(HPKE_SUITE, secret, b"exp", context, N_H),
    }


def _context(shared_secret: bytes, info: bytes, role: str) -> Context:
    v = key_schedule_values(shared_secret, info)
    return Context(v["key"], v["base_nonce"], v["exporter_secret"], role)


def setup_base_s(pk_r: bytes, info: bytes, sk_e: bytes = None) -> tuple:
    shared, enc = encap(pk_r, sk_e)
    return enc, _context(shared, info, "S")


def setup_base_r(enc: bytes, sk_r: bytes, info: bytes) -> Context:
    return _context(decap(enc, sk_r), info, "R")


def seal_base(pk_r: bytes, info: bytes, aad: bytes, pt: bytes, sk_e: bytes = None) -> tuple:
    enc, ctx = setup_base_s(pk_r, info, sk_e)
    return enc, ctx.seal(aad, pt)


def open_base(enc: bytes, sk_r: bytes, info: bytes, aad: bytes, ct: bytes) -> bytes:
    return setup_base_r(enc, sk_r, info).open(aad, ct)
