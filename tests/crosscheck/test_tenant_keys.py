"""Backup Codes and Tenant key sets, made on one side and opened or verified on the other."""

import os

import pytest

from brevdouble import backupcode as bc
from brevdouble import keywrap as kw
from brevdouble import tenantkey as tk
from brevdouble.encoding import CROCKFORD, new_id
from brevdouble.errors import E2EEError, FixedError
from conftest import unhex

TENANT = new_id("tnt")
OWNER = new_id("agt")


def flip(data: bytes, index: int) -> bytes:
    out = bytearray(data)
    out[index] ^= 1
    return bytes(out)


def test_backup_codes_both_ways(cpp):
    made = cpp.call("new_backup_code")
    assert bc.parse_backup_code(made["text"]) == unhex(made["entropy"])
    assert bc.format_backup_code(unhex(made["entropy"])) == made["text"]
    for _ in range(5):
        entropy = os.urandom(16)
        text = bc.format_backup_code(entropy)
        assert cpp.call("format_backup_code", entropy=entropy) == text
        assert unhex(cpp.call("parse_backup_code", text=text.encode())) == entropy
    salt = os.urandom(16)
    assert unhex(cpp.call("recovery_key", entropy=entropy, salt=salt)) == bc.recovery_key(entropy, salt)


def _typed_variants(text: str):
    symbols = text[4:].replace("-", "")
    value = CROCKFORD.index(symbols[25])
    yield text.lower()
    yield "  " + text.replace("-", " ") + "\n"
    yield "\ufeff" + text.replace("-", "")
    yield text.replace("0", "o").replace("1", "L")
    yield symbols  # no prefix
    yield "BV1-" + symbols[:27]
    yield "BV1-" + symbols + "0"
    yield "BV1-U" + symbols[1:]
    yield "BV1-" + symbols[:25] + CROCKFORD[value | 2] + symbols[26:]
    yield "BV1-" + symbols[:26] + symbols[27] + symbols[26]
    yield "BV1-" + symbols[:25] + CROCKFORD[value ^ 4] + symbols[26:]
    yield "BV1-" + symbols[:10] + "é" + symbols[11:]
    yield "B"
    yield ""


def test_backup_code_typing_agrees(cpp):
    entropy = bytes.fromhex("00112233445566778899aabbccddeeff")
    for typed in _typed_variants(bc.format_backup_code(entropy)):
        try:
            expected = bc.parse_backup_code(typed)
        except FixedError as err:
            refusal = cpp.refuses("parse_backup_code", text=typed.encode())
            assert refusal.message == str(err), typed
            assert type(err).__name__ in refusal.fixed, typed
        else:
            assert unhex(cpp.call("parse_backup_code", text=typed.encode())) == expected, typed


@pytest.fixture(scope="module")
def owner():
    return kw.generate_key_pair()


def _check_set(ks: dict, owner_sk: bytes, entropy: bytes, version: int, kind: str):
    """The Python side's reading of a key set the C++ side sealed; the Tenant private key."""
    sizes = {k: len(unhex(v)) for k, v in ks.items() if k not in ("key_version", "backup_code_format")}
    assert sizes == {"public_key": 32, "owner_wrap": 81, "owner_attestation": 33, "backup_wrap": 60,
                     "backup_hkdf_salt": 16, "signing_public_key": 32, "birth_record": 66}
    assert ks["key_version"] == version and ks["backup_code_format"] == "crockford-b32-v1"
    public, signing = unhex(ks["public_key"]), unhex(ks["signing_public_key"])
    tenant_sk = kw.unwrap(owner_sk, kw.tenant_key_wrap_binding(TENANT, version, "principal", OWNER, 1),
                          unhex(ks["owner_wrap"]))
    assert kw.public_key_for(tenant_sk) == public and tk.signing_public_key(tenant_sk) == signing
    assert tk.verify_birth_record(signing, unhex(ks["birth_record"]), TENANT, version) == kind
    assert tk.verify_owner_attestation(owner_sk, unhex(ks["owner_attestation"]), TENANT, version, public, OWNER)
    opened = tk.open_tenant_key_with_backup_code(entropy, unhex(ks["backup_hkdf_salt"]), unhex(ks["backup_wrap"]),
                                                 TENANT, version, public, signing, unhex(ks["birth_record"]))
    assert opened[0] == tenant_sk
    return tenant_sk


def test_key_sets_from_cpp(cpp, owner):
    owner_sk, _ = owner
    entropy = os.urandom(16)
    first = cpp.call("seal_first_key_set", owner_private_key=owner_sk, tenant_id=TENANT, owner_id=OWNER,
                     entropy=entropy)
    _check_set(first, owner_sk, entropy, 1, "first")
    reset = cpp.call("seal_reset_key_set", owner_private_key=owner_sk, tenant_id=TENANT, owner_id=OWNER, version=4,
                     entropy=entropy)
    _check_set(reset, owner_sk, entropy, 4, "reset")
    refusal = cpp.refuses("seal_reset_key_set", owner_private_key=owner_sk, tenant_id=TENANT, owner_id=OWNER,
                          version=1, entropy=entropy)
    assert refusal.message == "e2ee: a reset set is the second Tenant Key version or later, not 1"
    # One altered byte of the set the C++ side made is refused here.
    with pytest.raises(E2EEError):
        kw.unwrap(owner_sk, kw.tenant_key_wrap_binding(TENANT, 1, "principal", OWNER, 1),
                  flip(unhex(first["owner_wrap"]), 50))
    assert not tk.verify_owner_attestation(owner_sk, flip(unhex(first["owner_attestation"]), 5), TENANT, 1,
                                           unhex(first["public_key"]), OWNER)
    assert tk.verify_birth_record(unhex(first["signing_public_key"]), flip(unhex(first["birth_record"]), 1), TENANT,
                                  1) is None


def _open_args(ks, code_entropy, **served):
    args = dict(entropy=code_entropy, salt=ks.backup_hkdf_salt, backup_wrap=ks.backup_wrap, tenant_id=TENANT,
                version=ks.key_version, public_key=ks.public_key, signing_public_key=ks.signing_public_key,
                birth_record=ks.birth_record)
    args.update(served)
    return args


def test_key_sets_from_python(cpp, owner):
    owner_sk, _ = owner
    entropy = os.urandom(16)
    ks, tenant_sk = tk.seal_key_set(owner_sk, TENANT, OWNER, 2, "re-key", entropy)
    opened = cpp.call("open_tenant_key_with_backup_code", **_open_args(ks, entropy))
    assert unhex(opened["private_key"]) == tenant_sk and unhex(opened["public_key"]) == ks.public_key
    assert unhex(opened["signing_public_key"]) == ks.signing_public_key
    assert cpp.call("verify_birth_record", signing_public_key=ks.signing_public_key, record=ks.birth_record,
                    tenant_id=TENANT, version=2) == "re-key"
    assert cpp.call("verify_owner_attestation", owner_private_key=owner_sk, attestation=ks.owner_attestation,
                    tenant_id=TENANT, tenant_key_version=2, tenant_public_key=ks.public_key, owner_key_id=OWNER,
                    owner_key_version=1) is True
    info = kw.tenant_key_wrap_binding(TENANT, 2, "principal", OWNER, 1)
    assert unhex(cpp.call("unwrap", private_key=owner_sk, info=info, wrap=ks.owner_wrap)) == tenant_sk
    # Served empty signing key and birth record: those checks are skipped.
    cpp.call("open_tenant_key_with_backup_code", **_open_args(ks, entropy, signing_public_key=b"", birth_record=b""))
    refusals = [
        (dict(entropy=os.urandom(16)), "ErrBackupCodeDoesNotOpen"),
        (dict(backup_wrap=flip(ks.backup_wrap, 30)), "ErrBackupCodeDoesNotOpen"),
        (dict(version=3), "ErrBackupCodeDoesNotOpen"),
        (dict(public_key=kw.generate_key_pair()[1]), "ErrKeyPlaneDisagrees"),
        (dict(signing_public_key=flip(ks.signing_public_key, 3)), "ErrKeyPlaneDisagrees"),
        (dict(birth_record=flip(ks.birth_record, 40)), "ErrKeyPlaneDisagrees"),
    ]
    for change, fixed in refusals:
        args = _open_args(ks, entropy, **change)
        err = cpp.refuses("open_tenant_key_with_backup_code", **args)
        assert err.fixed == [fixed], change
        py_args = [args[k] for k in ("entropy", "salt", "backup_wrap", "tenant_id", "version", "public_key",
                                     "signing_public_key", "birth_record")]
        with pytest.raises(FixedError) as py_err:
            tk.open_tenant_key_with_backup_code(*py_args)
        assert type(py_err.value).__name__ == fixed
        if fixed == "ErrKeyPlaneDisagrees":
            assert err.message == str(py_err.value)
        else:
            assert err.message.startswith(f"{py_err.value.text} (version {args['version']}): e2ee: aead open")


def test_birth_records_both_ways(cpp):
    tenant_sk = kw.generate_key_pair()[0]
    signing = tk.signing_public_key(tenant_sk)
    assert unhex(cpp.call("signing_public_key", tenant_private_key=tenant_sk)) == signing
    for version, kind in [(1, "first"), (5, "re-key"), (2, "reset")]:
        record = unhex(cpp.call("sign_birth_record", tenant_private_key=tenant_sk, tenant_id=TENANT, version=version,
                                kind=kind))
        assert record == tk.sign_birth_record(tenant_sk, TENANT, version, kind)  # Ed25519 is deterministic
        assert tk.verify_birth_record(signing, record, TENANT, version) == kind
        assert tk.verify_birth_record(signing, record, TENANT, version + 1) is None
        assert cpp.call("verify_birth_record", signing_public_key=signing, record=flip(record, 20), tenant_id=TENANT,
                        version=version) is None
    for version, kind, message in [(1, "re-key", "e2ee: Tenant Key version 1 cannot be born by re-key"),
                                   (0, "first", "e2ee: Tenant Key version 0 cannot be born by first"),
                                   (0, "rekey", 'e2ee: unknown birth kind "rekey"')]:
        assert cpp.refuses("sign_birth_record", tenant_private_key=tenant_sk, tenant_id=TENANT, version=version,
                           kind=kind).message == message
    assert cpp.refuses("signing_public_key", tenant_private_key=tenant_sk[:31]).message == \
        "e2ee: tenant private key is 31 bytes, want 32"


def test_backup_wraps_both_ways(cpp):
    entropy, tenant_sk = os.urandom(16), os.urandom(32)
    made = cpp.call("seal_backup_wrap", entropy=entropy, tenant_private_key=tenant_sk, tenant_id=TENANT,
                    tenant_key_version=3)
    assert tk.open_backup_wrap(entropy, unhex(made["salt"]), unhex(made["wrap"]), TENANT, 3) == tenant_sk
    wrap, salt = tk.seal_backup_wrap(entropy, tenant_sk, TENANT, 3)
    assert unhex(cpp.call("open_backup_wrap", entropy=entropy, salt=salt, wrap=wrap, tenant_id=TENANT,
                          tenant_key_version=3)) == tenant_sk
    cpp.refuses("open_backup_wrap", entropy=entropy, salt=salt, wrap=flip(wrap, 20), tenant_id=TENANT,
                tenant_key_version=3)
    with pytest.raises(E2EEError):
        tk.open_backup_wrap(entropy, unhex(made["salt"]), flip(unhex(made["wrap"]), 20), TENANT, 3)
    assert cpp.refuses("seal_backup_wrap", entropy=entropy[:15], tenant_private_key=tenant_sk, tenant_id=TENANT,
                       tenant_key_version=3).message == \
        "e2ee: backup wrap needs 16 bytes of code entropy and a 32-byte key"


def test_owner_rewrap_both_ways(cpp):
    tenant_sk, tenant_pk = kw.generate_key_pair()
    new_sk, _ = kw.generate_key_pair()
    new_owner = new_id("agt")
    made = cpp.call("seal_owner_rewrap", new_owner_private_key=new_sk, tenant_private_key=tenant_sk,
                    tenant_id=TENANT, tenant_key_version=6, new_owner_id=new_owner)
    info = kw.tenant_key_wrap_binding(TENANT, 6, "principal", new_owner, 1)
    assert kw.unwrap(new_sk, info, unhex(made["owner_wrap"])) == tenant_sk
    attestation = unhex(made["owner_attestation"])
    assert attestation == tk.seal_owner_attestation(new_sk, TENANT, 6, tenant_pk, new_owner)
    assert tk.verify_owner_attestation(new_sk, attestation, TENANT, 6, tenant_pk, new_owner)
    py_att = tk.seal_owner_attestation(new_sk, TENANT, 6, tenant_pk, new_owner)
    fields = dict(tenant_id=TENANT, tenant_key_version=6, tenant_public_key=tenant_pk, owner_key_id=new_owner,
                  owner_key_version=1)
    assert cpp.call("verify_owner_attestation", owner_private_key=new_sk, attestation=py_att, **fields) is True
    assert cpp.call("verify_owner_attestation", owner_private_key=new_sk, attestation=flip(py_att, 32),
                    **fields) is False
    assert cpp.call("verify_owner_attestation", owner_private_key=new_sk, attestation=py_att,
                    **{**fields, "tenant_key_version": 7}) is False
