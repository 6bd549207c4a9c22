"""The certificate container and the Tenant-signed certificates: Grant attestations, Agent writer certificates,
Agent key attestations, Create capabilities and created Grants."""

import os

import pytest

from brevdouble import certs
from brevdouble import primitives as p
from brevdouble.certs import AgentWriteContext
from brevdouble.encoding import new_id
from brevdouble.errors import ErrInvalidAgentKeyAttestation, ErrInvalidAgentWriterKey, ErrInvalidGrantAttestation
from brevdouble.keyattest import parse_agent_key_attestation, verify_agent_key_attestation
from brevdouble.keywrap import generate_key_pair, wrap
from brevdouble.writerkey import (agent_writer_seed_wrap_info, issue_agent_writer_certificate,
                                  open_agent_writer_key, verify_agent_writer_certificate)
from certforge import KINDS, grant_fields, key_attestation_fields, mutations, replace, writer_fields
from world import World, flip


@pytest.fixture(scope="module")
def w():
    return World.new()


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.name)
def test_container_rules(kind, w):
    good = kind.make(w)
    kind.parse(good)
    for name, change in mutations(kind, w):
        with pytest.raises(kind.error):
            kind.parse(kind.make(w, **change))
            pytest.fail(f"{kind.name}: {name} was accepted")
    for bad in (good[:68], b"", good + b"\x00", good[:-1]):
        with pytest.raises(kind.error):
            kind.parse(bad)


@pytest.mark.parametrize("kind", [k for k in KINDS if k.expiry_index is not None], ids=lambda k: k.name)
def test_expiry_field(kind, w):
    f = kind.fields(w)
    assert kind.parse(kind.make(w, replace(f, kind.expiry_index, b"253402300799999"))).expires_at_millis == \
        253402300799999
    assert kind.parse(kind.make(w, replace(f, kind.expiry_index, b""))).expires_at_millis == 0


# Grant attestations.

def test_grant_access_words(w):
    read = w.grant(access="read")
    attestation, seed = certs.issue_grant_attestation(w.tenant_sk, read)
    assert seed == b"" and certs.parse_grant_attestation(attestation).delegated_signing_public_key == b""
    f = grant_fields(w)
    with pytest.raises(ErrInvalidGrantAttestation):
        certs.parse_grant_attestation(w.tenant_signed(1, replace(replace(f, 10, b"supervised-write"), 12, b"")))
    assert certs.parse_grant_attestation(w.tenant_signed(1, replace(f, 10, b"supervised-write"))).access == \
        "supervised-write"


def test_issue_grant_is_deterministic_and_checked(w):
    g = w.grant()
    a1, s1 = certs.issue_grant_attestation(w.tenant_sk, g)
    a2, s2 = certs.issue_grant_attestation(w.tenant_sk, g)
    assert (a1, s1) == (a2, s2) and len(s1) == 32
    parsed = certs.verify_grant_attestation(w.signing_pk, a1, w.tenant_id, w.version)
    assert parsed.delegated_signing_public_key == p.ed25519_public(s1)
    g2 = w.grant()
    assert certs.issue_grant_attestation(w.tenant_sk, g2)[1] != s1  # another Grant id, another seed
    other_pk = generate_key_pair()[1]
    for bad in (certs.GrantAttestation(**{**g.__dict__, "tenant_public_key": other_pk}),
                certs.GrantAttestation(**{**g.__dict__, "delegated_signing_public_key": p.ed25519_public(s1)})):
        with pytest.raises(ErrInvalidGrantAttestation):
            certs.issue_grant_attestation(w.tenant_sk, bad)


def test_verify_grant_attestation(w):
    attestation, _ = certs.issue_grant_attestation(w.tenant_sk, w.grant())
    certs.verify_grant_attestation(w.signing_pk, attestation, w.tenant_id, w.version)
    for key, tenant, version, att in [
        (w.signing_pk, w.tenant_id, w.version - 1, attestation),
        (w.signing_pk, w.tenant_id, 0, attestation),
        (w.signing_pk, new_id("tnt"), w.version, attestation),
        (w.signing_pk[:31], w.tenant_id, w.version, attestation),
        (p.ed25519_public(os.urandom(32)), w.tenant_id, w.version, attestation),
        (w.signing_pk, w.tenant_id, w.version, flip(attestation, len(attestation) - 3)),
    ]:
        with pytest.raises(ErrInvalidGrantAttestation):
            certs.verify_grant_attestation(key, att, tenant, version)


def test_grant_covers(w):
    c = w.context
    whole = w.grant()
    one_login = w.grant(identity_id=c.identity_id)
    other_login = AgentWriteContext(c.target_id, new_id("idn"), c.auth_method_id)
    assert whole.covers(c) and whole.covers(other_login)
    assert one_login.covers(c) and not one_login.covers(other_login)
    assert not whole.covers(AgentWriteContext(c.target_id, "", c.auth_method_id))
    assert not whole.covers(AgentWriteContext(new_id("tgt"), c.identity_id, c.auth_method_id))
    assert not whole.covers(AgentWriteContext(c.target_id, c.identity_id, "am_short"))


def test_grant_for_write_and_seed(w):
    g = w.grant(expires=2_000_000_000_000)
    attestation, seed = certs.issue_grant_attestation(w.tenant_sk, g)
    seed_wrap = certs.wrap_agent_signing_seed(seed, w.signing_pk, attestation, w.tenant_id, w.version)
    args = dict(tenant_id=w.tenant_id, tenant_key_version=w.version, grant_id=g.grant_id, agent_id=w.agent_id,
                context=w.context, now_millis=1_999_999_999_999)
    assert certs.open_agent_signing_seed(w.agent_sk, w.signing_pk, attestation, seed_wrap, **args) == seed
    refusals = [
        dict(now_millis=2_000_000_000_000), dict(now_millis=0), dict(grant_id=new_id("grant")),
        dict(agent_id=new_id("agt")), dict(tenant_key_version=w.version + 1),
        dict(context=AgentWriteContext(new_id("tgt"), w.context.identity_id, w.context.auth_method_id)),
    ]
    for change in refusals:
        with pytest.raises(ErrInvalidGrantAttestation):
            certs.open_agent_signing_seed(w.agent_sk, w.signing_pk, attestation, seed_wrap, **{**args, **change})
    with pytest.raises(ErrInvalidGrantAttestation, match="^e2ee: invalid Grant attestation$"):
        certs.open_agent_signing_seed(w.agent_sk, w.signing_pk, attestation, seed_wrap[:80], **args)
    other_att, other_seed = certs.issue_grant_attestation(w.tenant_sk, w.grant())
    other_wrap = certs.wrap_agent_signing_seed(other_seed, w.signing_pk, other_att, w.tenant_id, w.version)
    with pytest.raises(ErrInvalidGrantAttestation):
        certs.open_agent_signing_seed(w.agent_sk, w.signing_pk, attestation, other_wrap, **args)
    # A wrap made for this attestation but holding another seed opens and is refused.
    wrong = wrap(w.agent_pk, certs.seed_wrap_info(attestation), other_seed)
    with pytest.raises(ErrInvalidGrantAttestation):
        certs.open_agent_signing_seed(w.agent_sk, w.signing_pk, attestation, wrong, **args)
    other_sk = generate_key_pair()[0]
    with pytest.raises(ErrInvalidGrantAttestation):
        certs.open_agent_signing_seed(other_sk, w.signing_pk, attestation, seed_wrap, **args)
    read_att, _ = certs.issue_grant_attestation(w.tenant_sk, w.grant(access="read"))
    with pytest.raises(ErrInvalidGrantAttestation):
        certs.verify_grant_for_write(w.signing_pk, read_att, w.tenant_id, w.version, g.grant_id, w.agent_id,
                                     w.agent_pk, w.context, 1)
    with pytest.raises(ErrInvalidGrantAttestation):
        certs.wrap_agent_signing_seed(other_seed, w.signing_pk, attestation, w.tenant_id, w.version)


# Agent writer certificates and Agent key attestations.

def test_writer_key_open(w):
    seed = os.urandom(32)
    cert = issue_agent_writer_certificate(w.tenant_sk, w.writer_cert(p.ed25519_public(seed)))
    seed_wrap = wrap(w.agent_pk, agent_writer_seed_wrap_info(cert), seed)
    args = (w.tenant_id, w.agent_id, w.version)
    assert open_agent_writer_key(w.agent_sk, w.signing_pk, cert, seed_wrap, *args) == seed
    other = World.new()
    other_cert = issue_agent_writer_certificate(w.tenant_sk, w.writer_cert(p.ed25519_public(seed)).__class__(
        w.tenant_id, w.version, w.tenant_pk, w.agent_id, 1, other.agent_pk, p.ed25519_public(seed)))
    cases = [
        (w.agent_sk, cert, seed_wrap, (w.tenant_id, new_id("agt"), w.version)),
        (w.agent_sk, cert, seed_wrap, (w.tenant_id, w.agent_id, w.version - 1)),
        (w.agent_sk, other_cert, wrap(w.agent_pk, agent_writer_seed_wrap_info(other_cert), seed), args),
        (w.agent_sk, cert, wrap(w.agent_pk, agent_writer_seed_wrap_info(other_cert), seed), args),
        (w.agent_sk, cert, wrap(w.agent_pk, agent_writer_seed_wrap_info(cert), os.urandom(32)), args),
        (w.agent_sk, cert, seed_wrap[:80], args),
    ]
    for sk, c, sw, a in cases:
        with pytest.raises(ErrInvalidAgentWriterKey):
            open_agent_writer_key(sk, w.signing_pk, c, sw, *a)
    with pytest.raises(ErrInvalidAgentWriterKey):
        verify_agent_writer_certificate(w.signing_pk, flip(cert, 20), w.tenant_id, w.version)


def test_key_attestation(w):
    f = key_attestation_fields(w)
    att = w.tenant_signed(1, f)
    parsed = verify_agent_key_attestation(w.signing_pk, att, w.tenant_id, w.version)
    assert (parsed.agent_id, parsed.agent_public_key, parsed.tenant_public_key) == (w.agent_id, w.agent_pk,
                                                                                     w.tenant_pk)
    for key, tenant, version, a in [(w.signing_pk, w.tenant_id, w.version - 1, att),
                                    (w.signing_pk, new_id("tnt"), w.version, att),
                                    (w.signing_pk, w.tenant_id, w.version, flip(att, 50))]:
        with pytest.raises(ErrInvalidAgentKeyAttestation):
            verify_agent_key_attestation(key, a, tenant, version)
    writer_cert = w.tenant_signed(1, writer_fields(w))
    with pytest.raises(ErrInvalidAgentKeyAttestation):
        parse_agent_key_attestation(writer_cert)
