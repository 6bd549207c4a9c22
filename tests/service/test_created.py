"""Create capabilities, created Grants, created ids and target writer seeds."""

import os

import pytest

from brevdouble import created as cr
from brevdouble import primitives as p
from brevdouble.encoding import canonical_id, new_id
from brevdouble.errors import ErrInvalidCreateCapability, ErrInvalidCreatedGrant, ErrInvalidCreationManifest
from brevdouble.keywrap import generate_key_pair, wrap
from world import World, flip

TENANT = "tnt_" + "a" * 32
CAP = "cap_" + "b" * 32
NONCE = bytes(range(1, 33))
DIGEST = bytes(32)


@pytest.fixture(scope="module")
def w():
    return World.new()


def test_derive_created_id():
    a = cr.derive_created_id(TENANT, CAP, DIGEST, "tgt", NONCE, 0)
    assert canonical_id(a, "tgt") and a == cr.derive_created_id(TENANT, CAP, DIGEST, "tgt", NONCE, 0)
    assert a != cr.derive_created_id(TENANT, CAP, DIGEST, "tgt", NONCE, 1)
    assert a[4:] != cr.derive_created_id(TENANT, CAP, DIGEST, "grant", NONCE, 0)[6:]
    for kind in cr.DERIVED_KINDS:
        assert canonical_id(cr.derive_created_id(TENANT, CAP, DIGEST, kind, NONCE, 255), kind)
    refusals = [
        (TENANT, CAP, DIGEST, "tgt", NONCE, 256), (TENANT, CAP, DIGEST, "tgt", NONCE, -1),
        (TENANT, CAP, DIGEST, "tgt", bytes(32), 0), (TENANT, CAP, DIGEST[:31], "tgt", NONCE, 0),
        (TENANT, CAP, DIGEST, "cap", NONCE, 0), (TENANT, CAP, DIGEST, "tnt", NONCE, 0),
        (TENANT, CAP, DIGEST, "agt", NONCE, 0), (CAP, CAP, DIGEST, "tgt", NONCE, 0),
        (TENANT, TENANT, DIGEST, "tgt", NONCE, 0), (TENANT, CAP, DIGEST, "tgt", NONCE[:31], 0),
    ]
    for args in refusals:
        with pytest.raises(ErrInvalidCreationManifest):
            cr.derive_created_id(*args)


def chain(w, mode="supervised", cap_expires=0, grant_expires=0, **grant_changes):
    cap_seed, target_seed = os.urandom(32), os.urandom(32)
    cap = w.capability(mode=mode, expires=cap_expires, delegated_pk=p.ed25519_public(cap_seed))
    certificate = cr.issue_create_capability(w.tenant_sk, cap)
    grant = cr.new_created_grant(certificate, cap, p.ed25519_public(target_seed), expires_at_millis=grant_expires)
    for name, value in grant_changes.items():
        setattr(grant, name, value)
    return certificate, cr.issue_created_grant(cap_seed, grant), target_seed, cap, grant


def test_verify_created_grant(w):
    certificate, assignment, _, cap, grant = chain(w)
    got_cap, got_grant = cr.verify_created_grant(w.signing_pk, certificate, assignment, w.tenant_id, w.version)
    assert got_cap == cap and got_grant == grant
    for key, cert, asg, version in [
        (w.signing_pk, certificate, flip(assignment, len(assignment) - 5), w.version),
        (w.signing_pk, flip(certificate, len(certificate) - 5), assignment, w.version),
        (w.signing_pk, certificate, assignment, w.version + 1),
        (p.ed25519_public(os.urandom(32)), certificate, assignment, w.version),
    ]:
        with pytest.raises(ErrInvalidCreatedGrant):
            cr.verify_created_grant(key, cert, asg, w.tenant_id, version)


def test_free_mode(w):
    certificate, assignment, _, cap, grant = chain(w, mode="free")
    assert grant.access == "write"
    with pytest.raises(ErrInvalidCreateCapability):
        cr.parse_create_capability(certificate)
    assert cr.parse_create_capability_with(certificate, True).mode == "free"
    with pytest.raises(ErrInvalidCreatedGrant):
        cr.verify_created_grant(w.signing_pk, certificate, assignment, w.tenant_id, w.version)
    cr.verify_created_grant_with(w.signing_pk, certificate, assignment, w.tenant_id, w.version, True)
    # "write" under a supervised capability never links.
    certificate, assignment, _, cap, grant = chain(w, access="write")
    for free in (False, True):
        assert not cr.link_grant(certificate, cap, cr.parse_created_grant(assignment), free)
    with pytest.raises(ErrInvalidCreateCapability):
        cr.issue_create_capability(w.tenant_sk, w.capability(mode="Supervised"))


@pytest.mark.parametrize("cap_expires,grant_expires,links", [
    (0, 0, True), (0, 5, True), (10, 10, True), (10, 9, True), (10, 11, False), (10, 0, False),
])
def test_link_expiry(w, cap_expires, grant_expires, links):
    certificate, assignment, _, cap, grant = chain(w, cap_expires=cap_expires, grant_expires=grant_expires)
    assert cr.link_grant(certificate, cap, grant, False) is links


def test_link_rules(w):
    certificate, assignment, _, cap, grant = chain(w)
    assert cr.link_grant(certificate, cap, grant, False)
    same_key = cr.CreatedGrant(**{**grant.__dict__, "target_writer_public_key": cap.delegated_signing_public_key})
    assert not cr.link_grant(certificate, cap, same_key, False)
    unsigned_digest = cr.new_created_grant(certificate[:-64], cap, grant.target_writer_public_key,
                                           nonce=grant.nonce)
    assert unsigned_digest.valid() and not cr.link_grant(certificate, cap, unsigned_digest, False)
    other_agent = cr.CreatedGrant(**{**grant.__dict__, "agent_public_key": generate_key_pair()[1]})
    assert not cr.link_grant(certificate, cap, other_agent, False)


def test_created_grant_ids_must_be_derived(w):
    for field in ("grant_id", "target_id"):
        kind = "grant" if field == "grant_id" else "tgt"
        certificate, assignment, _, _, _ = chain(w, **{field: new_id(kind)})
        with pytest.raises(ErrInvalidCreatedGrant):
            cr.parse_created_grant(assignment)


def test_open_created_target_seed(w):
    certificate, assignment, seed, cap, grant = chain(w, grant_expires=2_000_000_000_000)
    seed_wrap = cr.wrap_created_target_seed(seed, assignment, w.agent_pk)
    args = dict(tenant_id=w.tenant_id, tenant_key_version=w.version, grant_id=grant.grant_id, agent_id=w.agent_id,
                now_millis=1_999_999_999_999)
    assert cr.open_created_target_seed(w.agent_sk, w.signing_pk, certificate, assignment, seed_wrap, **args) == seed
    for change in (dict(now_millis=2_000_000_000_000), dict(now_millis=0), dict(grant_id=new_id("grant")),
                   dict(agent_id=new_id("agt")), dict(tenant_key_version=w.version - 1)):
        with pytest.raises(ErrInvalidCreatedGrant):
            cr.open_created_target_seed(w.agent_sk, w.signing_pk, certificate, assignment, seed_wrap,
                                        **{**args, **change})
    wrong_seed = wrap(w.agent_pk, cr.created_target_seed_wrap_info(assignment), os.urandom(32))
    for sk, sw in [(w.agent_sk, wrong_seed), (w.agent_sk, seed_wrap[:80]), (generate_key_pair()[0], seed_wrap)]:
        with pytest.raises(ErrInvalidCreatedGrant):
            cr.open_created_target_seed(sk, w.signing_pk, certificate, assignment, sw, **args)
