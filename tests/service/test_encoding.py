"""Transcript framing, canonical ids, Crockford base32 and fingerprints."""

import pytest

from brevdouble.encoding import (base32_id, bind, canonical_id, crockford_decode, crockford_encode,
                                 crockford_normalize, fingerprint, group, same_fingerprint)
from brevdouble.errors import E2EEError, ErrCrockfordAlphabet, ErrCrockfordNonCanonical


def test_bind_frames_each_element_with_its_length():
    assert bind("L", "ab", None) == bytes.fromhex("000000014c00000002616200000000")
    assert bind("L", 10, -3, b"\x00") == (b"\x00\x00\x00\x01L" + b"\x00\x00\x00\x0210" + b"\x00\x00\x00\x02-3"
                                          + b"\x00\x00\x00\x01\x00")
    assert bind("L", "é") == b"\x00\x00\x00\x01L\x00\x00\x00\x02\xc3\xa9"


@pytest.mark.parametrize("data,text", [(b"abc", "C5H66"), (b"", ""), (b"\x00", "00"), (b"\xff", "ZW")])
def test_crockford_encode(data, text):
    assert crockford_encode(data) == text
    assert crockford_decode(text) == data


@pytest.mark.parametrize("text,error", [
    ("C5H67", ErrCrockfordNonCanonical),
    ("C5H6U", ErrCrockfordAlphabet),
    ("c5h66", ErrCrockfordAlphabet),
])
def test_crockford_decode_refusals(text, error):
    with pytest.raises(error):
        crockford_decode(text)


def test_crockford_round_trip_lengths():
    for n in range(0, 21):
        data = bytes(range(200, 200 + n))
        text = crockford_encode(data)
        assert len(text) == -(-8 * n // 5)
        assert crockford_decode(text) == data


@pytest.mark.parametrize("typed,normal", [
    ("  bv1-abcd efgh \n", "BV1ABCDEFGH"),
    ("olil", "0111"),
    ("\ufeffab-u", "ABU"),
    ("a\u00a0b\u3000c", "ABC"),
    (b"a\xffb", "A\ufffdB"),
])
def test_crockford_normalize(typed, normal):
    assert crockford_normalize(typed) == normal


def test_group():
    assert group("ABCDEFGHIJ", 4) == "ABCD-EFGH-IJ"
    assert group("ABCD", 4) == "ABCD"
    assert group("", 4) == ""


@pytest.mark.parametrize("value,kind,ok", [
    ("tnt_" + "a" * 32, "tnt", True),
    ("tnt_" + "a" * 31 + "A", "tnt", False),
    ("tnt_" + "a" * 31 + "1", "tnt", False),
    ("tnt_" + "a" * 31, "tnt", False),
    ("tnt_" + "a" * 33, "tnt", False),
    ("tnt_" + "a" * 32, "tn", False),
    ("tnt_" + "a" * 31 + "=", "tnt", False),
    ("tnt_" + "a" * 31 + "é", "tnt", False),
    ("agt_" + "234567" * 5 + "ab", "agt", True),
    ("grant_" + "z" * 32, "grant", True),
    ("am_" + "z" * 32, "am", True),
])
def test_canonical_id(value, kind, ok):
    assert canonical_id(value, kind) is ok


def test_canonical_id_is_rfc4648_base32_of_20_bytes(load_vectors):
    for case in load_vectors("rfc4648/rfc4648_section10.json")["cases"]:
        raw = bytes.fromhex(case["input_hex"])
        assert base32_id(raw) == case["base32"].rstrip("=").lower()
    assert canonical_id("sec_" + base32_id(bytes(range(20))), "sec")


def test_fingerprint():
    key = bytes(range(32))
    text = fingerprint(key)
    assert len(text) == 32 and text.count("-") == 6 and len(text.split("-")[-1]) == 2
    with pytest.raises(E2EEError, match="^e2ee: public key is 31 bytes, want 32$"):
        fingerprint(key[:31])


def test_same_fingerprint():
    assert not same_fingerprint("", "")
    assert same_fingerprint("abcd-0000", "ABCD OOOO")
    assert same_fingerprint("1111", "ilIL")
    assert not same_fingerprint("abcd-0000", "abcd-0001")
