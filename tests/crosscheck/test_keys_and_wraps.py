"""Encodings, ids, fingerprints, key wraps and sealed payloads, made on one side and read on the other."""

import os

import pytest

from brevdouble import encoding as enc
from brevdouble import errors
from brevdouble import keywrap as kw
from brevdouble.errors import E2EEError, ErrMalformedWrap
from conftest import unhex

TENANT = "tnt_" + "a" * 32
SECRET = "sec_" + "b" * 32
AGENT = "agt_" + "c" * 32


def flip(data: bytes, index: int) -> bytes:
    out = bytearray(data)
    out[index] ^= 1
    return bytes(out)


def test_bind(cpp):
    cases = [("L", [b"ab", b""]), ("brevane:e2ee:x:v1", []), ("", [b""]), ("lab", [os.urandom(200), b"\x00" * 3])]
    for label, fields in cases:
        assert unhex(cpp.call("bind", label=label, fields=fields)) == enc.bind(label, *fields)


def test_canonical_ids(cpp):
    cases = [(enc.new_id(k), k) for k in enc.ID_KINDS] + [
        ("tnt_" + "a" * 31 + "A", "tnt"), ("tnt_" + "a" * 31 + "1", "tnt"), ("tnt_" + "a" * 31, "tnt"),
        ("tnt_" + "a" * 33, "tnt"), ("tnt_" + "a" * 32, "tn"), ("grant_" + "7" * 32, "grant"), ("", ""),
        ("tnt_" + "a" * 30 + "é", "tnt"), ("tnt-" + "a" * 32, "tnt"),
    ]
    for value, kind in cases:
        assert cpp.call("canonical_id", id=value, kind=kind) is enc.canonical_id(value, kind), (value, kind)


def test_crockford(cpp):
    for n in (0, 1, 2, 3, 5, 16, 20, 33):
        data = os.urandom(n)
        text = cpp.call("crockford_encode", data=data)
        assert text == enc.crockford_encode(data)
        assert unhex(cpp.call("crockford_decode", text=text)) == data
    for text, fixed in [("C5H67", "ErrCrockfordNonCanonical"), ("C5H6U", "ErrCrockfordAlphabet"),
                        ("c5h66", "ErrCrockfordAlphabet"), ("ZZ", "ErrCrockfordNonCanonical")]:
        err = cpp.refuses("crockford_decode", text=text)
        assert err.fixed == [fixed] and err.message == getattr(errors, fixed).text
        with pytest.raises(E2EEError, match="^" + err.message.replace("(", r"\(").replace(")", r"\)") + "$"):
            enc.crockford_decode(text)


@pytest.mark.parametrize("typed", [
    "  bv1-abcd efgh \n", "olil", "\ufeffab-u", "a\u00a0b\u3000c\u2029d", "ıi", "\u0085x\u1680",
    "ab\tcd\r\n", "\u200bz", "ǆ",
    # Full case mapping upper-cases ß to SS, two symbols of the alphabet.
    "straße",
])
def test_crockford_normalize(cpp, typed):
    assert unhex(cpp.call("crockford_normalize", text=typed.encode())).decode() == enc.crockford_normalize(typed)


def test_crockford_normalize_every_case_mapping(cpp):
    # Every character that upper-cases to something else, the ones that become several characters included,
    # and every white space character: one text each, the same normal form on both sides.
    changing = "".join(chr(c) for c in range(0x80, 0x30000) if chr(c).upper() != chr(c))
    spaces = "".join(sorted(enc.WHITE_SPACE))
    for text in (changing, "x" + spaces + "y" + spaces):
        assert unhex(cpp.call("crockford_normalize", text=text.encode())).decode() == enc.crockford_normalize(text)


def test_crockford_normalize_invalid_utf8(cpp):
    raw = b"a\xffb\xc3"
    assert unhex(cpp.call("crockford_normalize", text=raw)).decode() == enc.crockford_normalize(raw)


def test_fingerprints(cpp):
    for _ in range(5):
        key = os.urandom(32)
        assert cpp.call("fingerprint", public_key=key) == enc.fingerprint(key)
    err = cpp.refuses("fingerprint", public_key=bytes(31))
    assert err.message == "e2ee: public key is 31 bytes, want 32"
    for a, b in [("", ""), ("abcd-0000", "ABCD OOOO"), ("1111", "ilIL"), ("abcd", "abce"), ("-", "-"),
                 ("U", "u"), ("ab", "a b\ufeff")]:
        assert cpp.call("same_fingerprint", a=a, b=b) is enc.same_fingerprint(a, b), (a, b)


def test_bindings_agree(cpp):
    assert unhex(cpp.call("dek_wrap_binding", tenant_id=TENANT, secret_id=SECRET, version=12,
                          recipient_kind="tenant_key", recipient_key_id=TENANT, recipient_key_version=3)) == \
        kw.dek_wrap_binding(TENANT, SECRET, 12, "tenant_key", TENANT, 3)
    assert unhex(cpp.call("tenant_key_wrap_binding", tenant_id=TENANT, tenant_key_version=4,
                          recipient_kind="principal", recipient_key_id=AGENT, recipient_key_version=1)) == \
        kw.tenant_key_wrap_binding(TENANT, 4, "principal", AGENT, 1)
    assert unhex(cpp.call("backup_wrap_binding", tenant_id=TENANT, tenant_key_version=2,
                          backup_code_format="crockford-b32-v1")) == kw.backup_wrap_binding(TENANT, 2)
    assert unhex(cpp.call("payload_aad", tenant_id=TENANT, secret_id=SECRET, version=3)) == \
        kw.payload_aad(TENANT, SECRET, 3)


def test_key_pairs(cpp):
    pair = cpp.call("generate_key_pair")
    assert kw.public_key_for(unhex(pair["private_key"])) == unhex(pair["public_key"])
    sk, pk = kw.generate_key_pair()
    assert unhex(cpp.call("public_key_for", private_key=sk)) == pk
    assert cpp.refuses("public_key_for", private_key=sk[:31]).message == \
        "e2ee: agent private key is 31 bytes, want 32"


def test_wraps_both_ways(cpp):
    sk, pk = kw.generate_key_pair()
    info = kw.dek_wrap_binding(TENANT, SECRET, 3, "principal", AGENT, 1)
    secret = os.urandom(32)
    from_cpp = unhex(cpp.call("wrap", public_key=pk, info=info, secret=secret))
    assert len(from_cpp) == 81 and kw.unwrap(sk, info, from_cpp) == secret
    from_py = kw.wrap(pk, info, secret)
    assert unhex(cpp.call("unwrap", private_key=sk, info=info, wrap=from_py)) == secret
    for index in (0, 1, 32, 33, 80):
        changed = flip(from_cpp, index)
        with pytest.raises(E2EEError):
            kw.unwrap(sk, info, changed)
        err = cpp.refuses("unwrap", private_key=sk, info=info, wrap=flip(from_py, index))
        assert (err.fixed == ["ErrMalformedWrap"]) == (index == 0)
    other_info = kw.dek_wrap_binding(TENANT, SECRET, 4, "principal", AGENT, 1)
    err = cpp.refuses("unwrap", private_key=sk, info=other_info, wrap=from_py)
    assert err.message.startswith("e2ee: open: ") and err.fixed == []


@pytest.mark.parametrize("blob_change,message", [
    (lambda b: b[:80], "e2ee: malformed wrap framing: 80 bytes, want 81"),
    (lambda b: b + b"\x00", "e2ee: malformed wrap framing: 82 bytes, want 81"),
    (lambda b: b"\x02" + b[1:], "e2ee: malformed wrap framing: unknown format version 2"),
])
def test_malformed_wraps_same_text(cpp, blob_change, message):
    sk, pk = kw.generate_key_pair()
    blob = blob_change(kw.wrap(pk, b"info", bytes(32)))
    err = cpp.refuses("unwrap", private_key=sk, info=b"info", wrap=blob)
    assert (err.message, err.fixed) == (message, ["ErrMalformedWrap"])
    with pytest.raises(ErrMalformedWrap) as py_err:
        kw.unwrap(sk, b"info", blob)
    assert str(py_err.value) == message


def test_wrap_refusals_same_text(cpp):
    _, pk = kw.generate_key_pair()
    assert cpp.refuses("wrap", public_key=pk + b"\x00", info=b"", secret=bytes(32)).message == \
        "e2ee: recipient public key is 33 bytes, want 32"
    low_order = bytes(32)
    assert cpp.refuses("wrap", public_key=low_order, info=b"", secret=bytes(32)).message.startswith("e2ee: seal: ")
    with pytest.raises(E2EEError, match="^e2ee: seal: "):
        kw.wrap(low_order, b"", bytes(32))


def test_sealed_payloads_both_ways(cpp):
    key = os.urandom(32)
    aad = kw.payload_aad(TENANT, SECRET, 3)
    for plaintext in (b"", b"hunter2", os.urandom(1000)):
        from_cpp = unhex(cpp.call("seal_aead", key=key, aad=aad, plaintext=plaintext))
        assert len(from_cpp) == len(plaintext) + 28 and kw.open_aead(key, aad, from_cpp) == plaintext
        from_py = kw.seal_aead(key, aad, plaintext)
        assert unhex(cpp.call("open_aead", key=key, aad=aad, blob=from_py)) == plaintext
        with pytest.raises(E2EEError, match="^e2ee: aead open: "):
            kw.open_aead(key, aad, flip(from_cpp, 13))
        assert cpp.refuses("open_aead", key=key, aad=aad, blob=flip(from_py, 13)).message.startswith(
            "e2ee: aead open: ")
    other = kw.payload_aad(TENANT, SECRET, 4)
    assert cpp.refuses("open_aead", key=key, aad=other, blob=kw.seal_aead(key, aad, b"x")).message.startswith(
        "e2ee: aead open: ")
    assert cpp.refuses("open_aead", key=key, aad=aad, blob=bytes(27)).message == \
        "e2ee: aead blob is 27 bytes, too short for nonce + tag"
    assert cpp.refuses("open_aead", key=key[:16], aad=aad, blob=bytes(27)).message == \
        "e2ee: key is 16 bytes, want 32 (AES-256)"
    assert cpp.refuses("seal_aead", key=key[:16], aad=aad, plaintext=b"").message == \
        "e2ee: key is 16 bytes, want 32 (AES-256)"
