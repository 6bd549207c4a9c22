"""Claim key bindings, Agent key pins, write-scope seals and the connect proofs."""

import struct

import pytest

from brevdouble import claim as cl
from brevdouble import connect as cn
from brevdouble import primitives as p
from brevdouble.encoding import bind
from brevdouble.errors import ErrConnectSigningKeyCheck, ErrInvalidClaimMaterial
from world import flip

TENANT = "tnt_" + "a" * 32
AGENT = "agt_" + "c" * 32
TARGET = "tgt_" + "d" * 32
LOGIN = "idn_" + "e" * 32
TENANT_SK = bytes(range(32))
AGENT_PK = bytes(range(32, 64))


def test_pin_and_scope_seal():
    pin = cl.seal_agent_key_pin(TENANT_SK, TENANT, 7, AGENT, AGENT_PK)
    scope = cl.seal_write_scope(TENANT_SK, TENANT, 7, AGENT, TARGET)
    assert len(pin) == len(scope) == 37
    assert pin[:5] == b"\x01" + struct.pack(">I", 7) and scope[:5] == b"\x02" + struct.pack(">I", 7)
    assert pin[5:] != scope[5:]
    key = p.hkdf(TENANT_SK, b"", b"brevane:e2ee:agent-key-pin-key:v1", 32)
    assert pin[5:] == p.hmac_sha256(key, bind("brevane:e2ee:agent-key-pin:v1", TENANT, "7", AGENT, AGENT_PK))
    assert scope != cl.seal_write_scope(TENANT_SK, TENANT, 7, AGENT, TARGET, LOGIN)
    assert cl.check_seal(scope, cl.seal_write_scope(TENANT_SK, TENANT, 7, AGENT, TARGET, ""))
    assert not cl.check_seal(scope, flip(scope, 20))
    for bad in (lambda: cl.seal_agent_key_pin(TENANT_SK[:31], TENANT, 7, AGENT, AGENT_PK),
                lambda: cl.seal_write_scope(TENANT_SK[:31], TENANT, 7, AGENT, TARGET),
                lambda: cl.seal_agent_key_pin(TENANT_SK, TENANT, 7, AGENT, bytes(32)),
                lambda: cl.seal_agent_key_pin(TENANT_SK, TENANT, 7, AGENT, AGENT_PK[:31])):
        with pytest.raises(ErrInvalidClaimMaterial):
            bad()


def test_claim_key_binding():
    secret = bytes(32)
    human, tenant_pk = bytes(range(1, 33)), bytes(range(2, 34))
    fields = (TENANT, "usr_1", "ticket-1", 3, human, tenant_pk)
    binding = cl.claim_key_binding(secret, *fields)
    assert len(binding) == 32 and cl.verify_claim_key_binding(secret, binding, *fields)
    assert not cl.verify_claim_key_binding(secret, binding[:31], *fields)
    assert not cl.verify_claim_key_binding(secret, binding + b"\x00", *fields)
    assert not cl.verify_claim_key_binding(secret, binding, TENANT, "usr_1", "ticket-2", 3, human, tenant_pk)
    assert not cl.verify_claim_key_binding(secret, binding, TENANT, "usr_1", "ticket-1", 3, flip(human, 0),
                                           tenant_pk)
    assert not cl.verify_claim_key_binding(secret[:31], binding, *fields)
    with pytest.raises(ErrInvalidClaimMaterial):
        cl.claim_key_binding(secret, TENANT, "usr_1", "ticket-1", 3, bytes(32), tenant_pk)
    assert not cl.verify_claim_key_binding(secret, binding, TENANT, "usr_1", "ticket-1", 3, bytes(32), tenant_pk)


def test_connect_fragment():
    assert cn.connect_fragment(bytes(32)) == "s=" + "A" * 43
    secret = bytes(range(250, 256)) + bytes(26)
    fragment = cn.connect_fragment(secret)
    assert "=" not in fragment[2:] and "+" not in fragment and "/" not in fragment
    assert cn.secret_from_fragment(fragment) == secret


def test_connect_proofs():
    secret = cn.new_connect_secret()
    assert cn.verify_connect_agent_key_proof(secret, cn.connect_agent_key_proof(secret, AGENT_PK), AGENT_PK)
    assert not cn.verify_connect_agent_key_proof(secret, cn.connect_agent_key_proof(secret, AGENT_PK),
                                                 flip(AGENT_PK, 0))
    signing = bytes(range(100, 132))
    fields = (TENANT, 10, signing, AGENT, AGENT_PK)
    message = cn.connect_signing_key_message(*fields)
    assert b"\x00\x00\x00\x0210" in message
    proof = cn.connect_signing_key_proof(secret, *fields)
    cn.verify_connect_signing_key_proof(secret, proof, *fields)
    refusals = [
        (secret, proof, (TENANT, 11, signing, AGENT, AGENT_PK)),
        (secret, proof, (TENANT, 10, flip(signing, 1), AGENT, AGENT_PK)),
        (secret, proof, (TENANT, 10, signing, "agt_" + "z" * 32, AGENT_PK)),
        (secret, proof, (TENANT, 10, signing, AGENT, flip(AGENT_PK, 1))),
        (secret, proof[:31], fields),
        (secret[:31], cn.connect_signing_key_proof(secret[:31], *fields), fields),
        (secret + b"\x00", cn.connect_signing_key_proof(secret + b"\x00", *fields), fields),
    ]
    for s, pr, f in refusals:
        with pytest.raises(ErrConnectSigningKeyCheck, match="^the signing key check from the connect link did not "
                                                            "verify$"):
            cn.verify_connect_signing_key_proof(s, pr, *f)
