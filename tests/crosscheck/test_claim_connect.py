"""Claim key bindings, Agent key pins, write-scope seals and connect proofs on both sides."""

import os

import pytest

from brevdouble import claim as cl
from brevdouble import connect as cn
from brevdouble.encoding import new_id
from brevdouble.errors import ErrConnectSigningKeyCheck
from brevdouble.keywrap import generate_key_pair
from conftest import unhex

TENANT = new_id("tnt")
AGENT = new_id("agt")


def flip(data: bytes, index: int) -> bytes:
    out = bytearray(data)
    out[index] ^= 1
    return bytes(out)


def test_pins_and_scope_seals_agree(cpp):
    tenant_sk = os.urandom(32)
    _, agent_pk = generate_key_pair()
    for version in (1, 4294967295):
        pin = unhex(cpp.call("seal_agent_key_pin", tenant_private_key=tenant_sk, tenant_id=TENANT,
                             tenant_key_version=version, agent_id=AGENT, agent_public_key=agent_pk))
        # The holder of the Tenant key checks a pin by making it again.
        assert cl.check_seal(cl.seal_agent_key_pin(tenant_sk, TENANT, version, AGENT, agent_pk), pin)
        assert not cl.check_seal(cl.seal_agent_key_pin(tenant_sk, TENANT, version, AGENT, flip(agent_pk, 0)), pin)
        for target, login in [(new_id("tgt"), ""), (new_id("tgt"), new_id("idn"))]:
            scope = unhex(cpp.call("seal_write_scope", tenant_private_key=tenant_sk, tenant_id=TENANT,
                                   tenant_key_version=version, agent_id=AGENT, target_id=target, identity_id=login))
            assert scope == cl.seal_write_scope(tenant_sk, TENANT, version, AGENT, target, login)
            assert scope != cl.seal_write_scope(tenant_sk, TENANT, version, AGENT, target, "" if login else new_id("idn"))
    for args in (dict(tenant_private_key=tenant_sk[:31], agent_public_key=agent_pk),
                 dict(tenant_private_key=tenant_sk, agent_public_key=bytes(32)),
                 dict(tenant_private_key=tenant_sk, agent_public_key=agent_pk[:31])):
        err = cpp.refuses("seal_agent_key_pin", tenant_id=TENANT, tenant_key_version=1, agent_id=AGENT, **args)
        assert (err.message, err.fixed) == ("e2ee: invalid claim material", ["ErrInvalidClaimMaterial"])


def test_claim_key_bindings_both_ways(cpp):
    secret = os.urandom(32)
    fields = dict(tenant_id=TENANT, human_id="usr_" + "h" * 32, ticket_id="clm_1", tenant_key_version=3,
                  human_public_key=generate_key_pair()[1], tenant_public_key=generate_key_pair()[1])
    binding = cl.claim_key_binding(secret, *fields.values())
    assert unhex(cpp.call("claim_key_binding", claim_secret=secret, **fields)) == binding
    assert cpp.call("verify_claim_key_binding", claim_secret=secret, binding=binding, **fields) is True
    for change in (dict(binding=flip(binding, 31)), dict(binding=binding[:31]), dict(binding=binding + b"\x00"),
                   dict(ticket_id="clm_2"), dict(human_public_key=flip(fields["human_public_key"], 2)),
                   dict(tenant_key_version=4), dict(claim_secret=secret[:31]), dict(human_public_key=bytes(32))):
        args = {**dict(claim_secret=secret, binding=binding), **fields, **change}
        assert cpp.call("verify_claim_key_binding", **args) is False, change
    err = cpp.refuses("claim_key_binding", claim_secret=secret, **{**fields, "tenant_public_key": bytes(32)})
    assert err.fixed == ["ErrInvalidClaimMaterial"]


def test_connect_fragments_and_proofs(cpp):
    assert cpp.call("connect_fragment", secret=bytes(32)) == "s=" + "A" * 43
    secret = unhex(cpp.call("new_connect_secret"))
    fragment = cpp.call("connect_fragment", secret=secret)
    assert fragment == cn.connect_fragment(secret) and cn.secret_from_fragment(fragment) == secret
    _, agent_pk = generate_key_pair()
    proof = unhex(cpp.call("connect_agent_key_proof", secret=secret, agent_public_key=agent_pk))
    assert cn.verify_connect_agent_key_proof(secret, proof, agent_pk)
    assert not cn.verify_connect_agent_key_proof(secret, flip(proof, 0), agent_pk)
    fields = dict(tenant_id=TENANT, version=10, signing_public_key=os.urandom(32), agent_id=AGENT,
                  agent_public_key=agent_pk)
    py_proof = cn.connect_signing_key_proof(secret, *fields.values())
    assert unhex(cpp.call("connect_signing_key_proof", secret=secret, **fields)) == py_proof
    assert cpp.call("verify_connect_signing_key_proof", secret=secret, proof=py_proof, **fields) is True
    for change in (dict(proof=flip(py_proof, 5)), dict(proof=py_proof[:31]), dict(version=11),
                   dict(agent_id=new_id("agt")), dict(signing_public_key=os.urandom(32))):
        err = cpp.refuses("verify_connect_signing_key_proof", **{**dict(secret=secret, proof=py_proof), **fields,
                                                                 **change})
        assert (err.message, err.fixed) == (ErrConnectSigningKeyCheck.text, ["ErrConnectSigningKeyCheck"])
    for short in (secret[:31], secret + b"\x00"):
        made = unhex(cpp.call("connect_signing_key_proof", secret=short, **fields))
        assert made == cn.connect_signing_key_proof(short, *fields.values())
        cpp.refuses("verify_connect_signing_key_proof", secret=short, proof=made, **fields)
        with pytest.raises(ErrConnectSigningKeyCheck):
            cn.verify_connect_signing_key_proof(short, made, *fields.values())
