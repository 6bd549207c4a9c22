"""The primitives under the formats, against public test vectors."""

import pytest

from brevdouble import hpke
from brevdouble import primitives as p

H = bytes.fromhex


def test_hkdf_matches_wycheproof(load_vectors):
    data = load_vectors("wycheproof/hkdf_sha256_test.json")
    checked = 0
    for group in data["testGroups"]:
        for t in group["tests"]:
            if t["result"] == "invalid":
                with pytest.raises(ValueError):
                    p.hkdf(H(t["ikm"]), H(t["salt"]), H(t["info"]), t["size"])
                continue
            assert p.hkdf(H(t["ikm"]), H(t["salt"]), H(t["info"]), t["size"]).hex() == t["okm"], t["tcId"]
            checked += 1
    assert checked > 80


@pytest.fixture(scope="module")
def suite(load_vectors):
    (entry,) = load_vectors("hpke/rfc9180_base_x25519_sha256_aes256gcm.json")
    assert (entry["mode"], entry["kem_id"], entry["kdf_id"], entry["aead_id"]) == (0, 0x20, 1, 2)
    return entry


def test_hpke_derive_key_pair(suite):
    assert hpke.derive_key_pair(H(suite["ikmR"])) == (H(suite["skRm"]), H(suite["pkRm"]))
    assert hpke.derive_key_pair(H(suite["ikmE"])) == (H(suite["skEm"]), H(suite["pkEm"]))


def test_hpke_encap_decap_and_key_schedule(suite):
    shared, enc = hpke.encap(H(suite["pkRm"]), H(suite["skEm"]))
    assert enc.hex() == suite["enc"]
    assert shared.hex() == suite["shared_secret"]
    assert hpke.decap(enc, H(suite["skRm"])) == shared
    values = hpke.key_schedule_values(shared, H(suite["info"]))
    for name in ("key_schedule_context", "secret", "key", "base_nonce", "exporter_secret"):
        assert values[name].hex() == suite[name], name


def test_hpke_every_encryption_and_export(suite):
    enc, sender = hpke.setup_base_s(H(suite["pkRm"]), H(suite["info"]), H(suite["skEm"]))
    receiver = hpke.setup_base_r(enc, H(suite["skRm"]), H(suite["info"]))
    assert len(suite["encryptions"]) == 257
    for i, e in enumerate(suite["encryptions"]):
        assert sender._nonce().hex() == e["nonce"], i
        assert sender.seal(H(e["aad"]), H(e["pt"])).hex() == e["ct"], i
        assert receiver.open(H(e["aad"]), H(e["ct"])) == H(e["pt"]), i
    for x in suite["exports"]:
        assert sender.export(H(x["exporter_context"]), x["L"]).hex() == x["exported_value"]
        assert receiver.export(H(x["exporter_context"]), x["L"]).hex() == x["exported_value"]


def test_hpke_single_shot_refuses_a_changed_byte(suite):
    first = suite["encryptions"][0]
    ct = bytearray(H(first["ct"]))
    assert hpke.open_base(H(suite["enc"]), H(suite["skRm"]), H(suite["info"]), H(first["aad"]), bytes(ct)) \
        == H(first["pt"])
    ct[5] ^= 1
    with pytest.raises(hpke.HPKEError):
        hpke.open_base(H(suite["enc"]), H(suite["skRm"]), H(suite["info"]), H(first["aad"]), bytes(ct))
    with pytest.raises(hpke.HPKEError):
        hpke.open_base(H(suite["enc"]), H(suite["skRm"]), H(suite["info"]) + b"!", H(first["aad"]),
                       H(first["ct"]))


def test_hpke_refuses_low_order_recipient_keys(load_vectors):
    data = load_vectors("wycheproof/x25519_test.json")
    low_order = {t["public"] for g in data["testGroups"] for t in g["tests"] if "ZeroSharedSecret" in t["flags"]}
    assert low_order
    for public in sorted(low_order):
        with pytest.raises(hpke.HPKEError):
            hpke.encap(H(public))
