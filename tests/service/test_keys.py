"""Key wraps, sealed payloads, Backup Codes and Tenant key sets."""

import pytest

from brevdouble import keywrap as kw
from brevdouble import tenantkey as tk
from brevdouble.backupcode import backup_checksum, format_backup_code, new_backup_code, parse_backup_code, recovery_key
from brevdouble.encoding import CROCKFORD, crockford_decode, new_id
from brevdouble.errors import (E2EEError, ErrBackupCodeAlphabet, ErrBackupCodeChecksum, ErrBackupCodeDoesNotOpen,
                               ErrBackupCodeLength, ErrBackupCodePrefix, ErrBackupCodeTypo, ErrKeyPlaneDisagrees,
                               ErrMalformedWrap)

TENANT = "tnt_" + "a" * 32
SECRET = "sec_" + "b" * 32
AGENT = "agt_" + "c" * 32


def flip(data: bytes, index: int) -> bytes:
    out = bytearray(data)
    out[index] ^= 1
    return bytes(out)


def test_wrap_round_trip_and_shape():
    sk, pk = kw.generate_key_pair()
    info = kw.dek_wrap_binding(TENANT, SECRET, 3, "principal", AGENT, 1)
    key = bytes(range(32))
    a, b = kw.wrap(pk, info, key), kw.wrap(pk, info, key)
    assert len(a) == 81 and a[0] == 1 and a != b
    assert kw.unwrap(sk, info, a) == key == kw.unwrap(sk, info, b)


@pytest.mark.parametrize("other", [
    kw.dek_wrap_binding(TENANT, SECRET, 4, "principal", AGENT, 1),
    kw.dek_wrap_binding(TENANT, SECRET, 3, "principal", "agt_" + "d" * 32, 1),
    kw.dek_wrap_binding(TENANT, SECRET, 3, "tenant_key", AGENT, 1),
    kw.tenant_key_wrap_binding(TENANT, 3, "principal", AGENT, 1),
])
def test_unwrap_refuses_another_binding(other):
    sk, pk = kw.generate_key_pair()
    blob = kw.wrap(pk, kw.dek_wrap_binding(TENANT, SECRET, 3, "principal", AGENT, 1), bytes(32))
    with pytest.raises(E2EEError, match="^e2ee: open: ") as err:
        kw.unwrap(sk, other, blob)
    assert not isinstance(err.value, ErrMalformedWrap)


def test_unwrap_framing_errors():
    sk, pk = kw.generate_key_pair()
    blob = kw.wrap(pk, b"i", bytes(32))
    for bad, text in [(blob[:80], "80 bytes, want 81"), (blob + b"\x00", "82 bytes, want 81"),
                      (b"\x02" + blob[1:], "unknown format version 2")]:
        with pytest.raises(ErrMalformedWrap, match=f"^e2ee: malformed wrap framing: {text}$"):
            kw.unwrap(sk, b"i", bad)
    for i in (1, 40, 80):
        with pytest.raises(E2EEError, match="^e2ee: open: "):
            kw.unwrap(sk, b"i", flip(blob, i))
    with pytest.raises(E2EEError, match="^e2ee: recipient public key is 33 bytes, want 32$"):
        kw.wrap(pk + b"\x00", b"i", bytes(32))


def test_binding_bytes():
    assert kw.tenant_key_wrap_binding(TENANT, 2, "principal", AGENT, 1) == kw.bind(
        "brevane:e2ee:tenant-key-wrap:v1", TENANT, "2", "principal", AGENT, "1")
    assert kw.backup_wrap_binding(TENANT, 7)[-16:] == b"crockford-b32-v1"
    assert kw.payload_aad(TENANT, SECRET, 3) == f"{TENANT}|{SECRET}|payload|v3".encode()


def test_sealed_payload():
    key = bytes(range(32))
    aad = kw.payload_aad(TENANT, SECRET, 3)
    assert len(kw.seal_aead(key, aad, b"")) == 28
    blob = kw.seal_aead(key, aad, b"hunter2")
    assert len(blob) == 7 + 28 and kw.open_aead(key, aad, blob) == b"hunter2"
    with pytest.raises(E2EEError, match="^e2ee: aead open: "):
        kw.open_aead(key, kw.payload_aad(TENANT, SECRET, 4), blob)
    with pytest.raises(E2EEError, match="^e2ee: aead open: "):
        kw.open_aead(key, aad, flip(blob, 14))
    with pytest.raises(E2EEError, match="^e2ee: aead blob is 27 bytes, too short for nonce \\+ tag$"):
        kw.open_aead(key, aad, blob[:27])
    with pytest.raises(E2EEError, match=r"^e2ee: key is 16 bytes, want 32 \(AES-256\)$"):
        kw.open_aead(key[:16], aad, blob[:27])


def test_public_key_for():
    sk, pk = kw.generate_key_pair()
    assert kw.public_key_for(sk) == pk
    with pytest.raises(E2EEError, match="^e2ee: agent private key is 31 bytes, want 32$"):
        kw.public_key_for(sk[:31])


# Backup Codes.

def test_backup_code_shape_and_round_trip():
    text, entropy = new_backup_code()
    assert len(text) == 38 and text.count("-") == 7 and text.startswith("BV1-")
    assert parse_backup_code(text) == entropy


def test_backup_code_typed_leniently():
    entropy = bytes(range(16))
    text = format_backup_code(entropy)
    typed = [text.lower(), text.replace("-", " "), text.replace("-", ""), "\ufeff" + text,
             text.replace("0", "o").replace("1", "l"), text.replace("1", "i"), "  " + text + "\n"]
    for t in typed:
        assert parse_backup_code(t) == entropy, t


def test_backup_code_refusals():
    entropy = bytes(range(16))
    text = format_backup_code(entropy)
    body = text[4:]
    symbols = body.replace("-", "")
    with pytest.raises(ErrBackupCodePrefix):
        parse_backup_code(body)
    with pytest.raises(ErrBackupCodeLength):
        parse_backup_code("BV1-" + symbols[:27])
    with pytest.raises(ErrBackupCodeLength):
        parse_backup_code("BV1-" + symbols + "0")
    with pytest.raises(ErrBackupCodeAlphabet, match="^e2ee: backup code contains a character outside the "
                                                    "alphabet: e2ee: character outside the Crockford"):
        parse_backup_code("BV1-U" + symbols[1:])
    # The 26th symbol carries three data bits and two zero bits.
    last = symbols[25]
    value = CROCKFORD.index(last)
    with pytest.raises(ErrBackupCodeTypo, match=r"^e2ee: backup code has a typo in its last data character "
                                                r"\(non-canonical trailing bits\): e2ee: non-canonical"):
        parse_backup_code("BV1" + symbols[:25] + CROCKFORD[value | 1] + symbols[26:])
    if symbols[26] != symbols[27]:
        with pytest.raises(ErrBackupCodeChecksum):
            parse_backup_code("BV1" + symbols[:26] + symbols[27] + symbols[26])
    # Another symbol with both spare bits clear decodes, and the checksum catches it.
    changed = "BV1" + symbols[:25] + CROCKFORD[value ^ 4] + symbols[26:]
    changed_entropy = crockford_decode(changed[3:29])
    if backup_checksum(changed_entropy) != symbols[26:]:
        with pytest.raises(ErrBackupCodeChecksum):
            parse_backup_code(changed)


def test_recovery_key_depends_on_salt():
    entropy = bytes(16)
    assert len(recovery_key(entropy, b"s" * 16)) == 32
    assert recovery_key(entropy, b"s" * 16) != recovery_key(entropy, b"t" * 16)


# Tenant key sets.

@pytest.fixture(scope="module")
def first_set():
    owner_sk, owner_pk = kw.generate_key_pair()
    code, entropy = new_backup_code()
    key_set, tenant_sk = tk.seal_first_key_set(owner_sk, TENANT, AGENT, entropy)
    return owner_sk, entropy, key_set, tenant_sk


def test_first_key_set(first_set):
    owner_sk, entropy, ks, tenant_sk = first_set
    assert ks.key_version == 1 and ks.birth_record[1] == 0
    sizes = [len(x) for x in (ks.public_key, ks.owner_wrap, ks.owner_attestation, ks.backup_wrap,
                              ks.backup_hkdf_salt, ks.signing_public_key, ks.birth_record)]
    assert sizes == [32, 81, 33, 60, 16, 32, 66]
    opened = kw.unwrap(owner_sk, kw.tenant_key_wrap_binding(TENANT, 1, "principal", AGENT, 1), ks.owner_wrap)
    assert opened == tenant_sk
    assert kw.public_key_for(opened) == ks.public_key
    assert tk.signing_public_key(opened) == ks.signing_public_key
    assert tk.verify_birth_record(ks.signing_public_key, ks.birth_record, TENANT, 1) == "first"
    assert tk.verify_birth_record(ks.signing_public_key, ks.birth_record, TENANT, 2) is None
    assert tk.verify_birth_record(ks.signing_public_key, flip(ks.birth_record, 30), TENANT, 1) is None


def test_owner_attestation(first_set):
    owner_sk, _, ks, _ = first_set
    att = ks.owner_attestation
    assert tk.verify_owner_attestation(owner_sk, att, TENANT, 1, ks.public_key, AGENT)
    assert not tk.verify_owner_attestation(owner_sk, att, TENANT, 1, ks.public_key, "agt_" + "d" * 32)
    assert not tk.verify_owner_attestation(owner_sk, att, TENANT, 2, ks.public_key, AGENT)
    assert not tk.verify_owner_attestation(owner_sk, att, TENANT, 1, flip(ks.public_key, 0), AGENT)
    assert not tk.verify_owner_attestation(owner_sk, att[:32], TENANT, 1, ks.public_key, AGENT)
    assert not tk.verify_owner_attestation(owner_sk, att + b"\x00", TENANT, 1, ks.public_key, AGENT)
    assert not tk.verify_owner_attestation(owner_sk, flip(att, 9), TENANT, 1, ks.public_key, AGENT)


def test_open_with_backup_code(first_set):
    _, entropy, ks, tenant_sk = first_set
    opened = tk.open_tenant_key_with_backup_code(entropy, ks.backup_hkdf_salt, ks.backup_wrap, TENANT, 1,
                                                 ks.public_key, ks.signing_public_key, ks.birth_record)
    assert opened == (tenant_sk, ks.public_key, ks.signing_public_key)
    with pytest.raises(ErrBackupCodeDoesNotOpen, match=r"^e2ee: the Backup Code does not open this backup wrap "
                                                       r"\(version 1\): e2ee: aead open"):
        tk.open_tenant_key_with_backup_code(bytes(16), ks.backup_hkdf_salt, ks.backup_wrap, TENANT, 1, ks.public_key)
    other_pk = kw.generate_key_pair()[1]
    with pytest.raises(ErrKeyPlaneDisagrees, match="public key served for version 1$"):
        tk.open_tenant_key_with_backup_code(entropy, ks.backup_hkdf_salt, ks.backup_wrap, TENANT, 1, other_pk)
    with pytest.raises(ErrKeyPlaneDisagrees, match="signing key served for version 1$"):
        tk.open_tenant_key_with_backup_code(entropy, ks.backup_hkdf_salt, ks.backup_wrap, TENANT, 1, ks.public_key,
                                            flip(ks.signing_public_key, 0))
    with pytest.raises(ErrKeyPlaneDisagrees, match="birth record served for version 1 does not verify"):
        tk.open_tenant_key_with_backup_code(entropy, ks.backup_hkdf_salt, ks.backup_wrap, TENANT, 1, ks.public_key,
                                            b"", flip(ks.birth_record, 40))


def test_backup_wrap_errors_and_salts():
    with pytest.raises(E2EEError, match="^e2ee: backup wrap needs 16 bytes of code entropy and a 32-byte key$"):
        tk.seal_backup_wrap(bytes(15), bytes(32), TENANT, 1)
    a = tk.seal_backup_wrap(bytes(16), bytes(range(32)), TENANT, 1)
    b = tk.seal_backup_wrap(bytes(16), bytes(range(32)), TENANT, 1)
    assert a[1] != b[1] and a[0] != b[0]


def test_reset_set_and_birth_rules():
    owner_sk, _ = kw.generate_key_pair()
    with pytest.raises(E2EEError, match="^e2ee: a reset set is the second Tenant Key version or later, not 1$"):
        tk.seal_reset_key_set(owner_sk, TENANT, AGENT, 1, bytes(16))
    ks, _ = tk.seal_reset_key_set(owner_sk, TENANT, AGENT, 2, bytes(16))
    assert ks.birth_record[1] == 2
    assert tk.verify_birth_record(ks.signing_public_key, ks.birth_record, TENANT, 2) == "reset"
    assert tk.verify_birth_record(ks.signing_public_key, ks.birth_record, TENANT, 3) is None
    tenant_sk = bytes(range(32))
    with pytest.raises(E2EEError, match="^e2ee: Tenant Key version 1 cannot be born by re-key$"):
        tk.sign_birth_record(tenant_sk, TENANT, 1, "re-key")
    with pytest.raises(E2EEError, match="^e2ee: Tenant Key version 0 cannot be born by first$"):
        tk.sign_birth_record(tenant_sk, TENANT, 0, "first")
    with pytest.raises(E2EEError, match='^e2ee: unknown birth kind "rekey"$'):
        tk.sign_birth_record(tenant_sk, TENANT, 0, "rekey")
    rekey = tk.sign_birth_record(tenant_sk, TENANT, 5, "re-key")
    signing = tk.signing_public_key(tenant_sk)
    assert tk.verify_birth_record(signing, rekey, TENANT, 5) == "re-key"
    assert tk.verify_birth_record(signing, rekey, TENANT, 4) is None
    assert tk.verify_birth_record(signing, bytes([1, 3]) + rekey[2:], TENANT, 5) is None
    with pytest.raises(E2EEError, match="^e2ee: tenant private key is 31 bytes, want 32$"):
        tk.signing_public_key(tenant_sk[:31])


def test_owner_rewrap(first_set):
    _, _, ks, tenant_sk = first_set
    new_sk, new_pk = kw.generate_key_pair()
    new_owner = new_id("agt")
    wrapped, att = tk.seal_owner_rewrap(new_sk, tenant_sk, TENANT, 1, new_owner)
    assert kw.unwrap(new_sk, kw.tenant_key_wrap_binding(TENANT, 1, "principal", new_owner, 1), wrapped) == tenant_sk
    assert tk.verify_owner_attestation(new_sk, att, TENANT, 1, ks.public_key, new_owner)


def test_signing_link():
    old_sk, new_sk = kw.generate_key_pair()[0], kw.generate_key_pair()[0]
    old_signing, new_signing = tk.signing_public_key(old_sk), tk.signing_public_key(new_sk)
    new_pk = kw.public_key_for(new_sk)
    link = tk.make_signing_link(old_sk, TENANT, 1, 2, new_signing, new_pk)
    assert len(link) == 65 and tk.verify_signing_link(link, TENANT, 1, old_signing, 2, new_signing, new_pk)
    assert not tk.verify_signing_link(link[:64], TENANT, 1, old_signing, 2, new_signing, new_pk)
    assert not tk.verify_signing_link(b"\x02" + link[1:], TENANT, 1, old_signing, 2, new_signing, new_pk)
    assert not tk.verify_signing_link(link, TENANT, 2, old_signing, 3, new_signing, new_pk)
    assert not tk.verify_signing_link(link, TENANT, 1, old_signing, 2, new_signing, old_signing)
    assert not tk.verify_signing_link(flip(link, 10), TENANT, 1, old_signing, 2, new_signing, new_pk)
