"""Writer signatures of every kind: owner (tag 1), delegated (tag 2), created-chain (tag 3), writer key (tag 4),
and the dispatch that reads and verifies any of them."""

import os
import struct

import pytest

from brevdouble import agentsig as ag
from brevdouble import certs
from brevdouble import created as cr
from brevdouble import primitives as p
from brevdouble import writerkey as wk
from brevdouble import writersig as ws
from brevdouble.certs import AgentWriteContext
from brevdouble.encoding import new_id
from brevdouble.errors import E2EEError, ErrInvalidCreatedSignature, ErrInvalidDelegatedSignature
from world import World, flip

CIPHERTEXT = os.urandom(40)


@pytest.fixture(scope="module")
def w():
    return World.new()


def fields_for(w, context=None, version=3, secret_type="password", ciphertext=CIPHERTEXT, secret_id=None):
    return ws.WriterVersionFields(w.tenant_id, secret_id or _SECRET, version, secret_type, ciphertext,
                                  context or w.context)


_SECRET = new_id("sec")


def agent_fields(f: ws.WriterVersionFields):
    return f.agent_fields()


def variants(f: ws.WriterVersionFields):
    """The same version with one bound value changed."""
    c = f.context
    yield "secret", ws.WriterVersionFields(f.tenant_id, new_id("sec"), f.version, f.secret_type, f.ciphertext, c)
    yield "version", ws.WriterVersionFields(f.tenant_id, f.secret_id, f.version + 1, f.secret_type, f.ciphertext, c)
    yield "type", ws.WriterVersionFields(f.tenant_id, f.secret_id, f.version, "api-key", f.ciphertext, c)
    yield "ciphertext", ws.WriterVersionFields(f.tenant_id, f.secret_id, f.version, f.secret_type,
                                               flip(f.ciphertext, 7), c)
    yield "login", ws.WriterVersionFields(f.tenant_id, f.secret_id, f.version, f.secret_type, f.ciphertext,
                                          AgentWriteContext(c.target_id, new_id("idn"), c.auth_method_id))
    yield "method", ws.WriterVersionFields(f.tenant_id, f.secret_id, f.version, f.secret_type, f.ciphertext,
                                           AgentWriteContext(c.target_id, c.identity_id, new_id("am")))


# Making one signature of each kind for the world's version.

def owner_signature(w, f, signer_version=None, origin="write"):
    return ws.sign_secret_version(w.tenant_sk, w.version if signer_version is None else signer_version, origin,
                                  f.tenant_id, f.secret_id, f.version, f.secret_type, f.ciphertext)


def delegated_signature(w, f, identity_id="", expires=0):
    attestation, seed = certs.issue_grant_attestation(w.tenant_sk, w.grant(identity_id=identity_id, expires=expires))
    return ag.sign_agent_version(seed, attestation, agent_fields(f))


def writer_signature(w, f):
    seed = os.urandom(32)
    cert = wk.issue_agent_writer_certificate(w.tenant_sk, w.writer_cert(p.ed25519_public(seed)))
    return wk.sign_agent_writer_version(seed, cert, agent_fields(f))


def created_chain(w, mode="supervised", cap_expires=0, grant_expires=0):
    cap_seed, target_seed = os.urandom(32), os.urandom(32)
    cap = w.capability(mode=mode, expires=cap_expires, delegated_pk=p.ed25519_public(cap_seed))
    certificate = cr.issue_create_capability(w.tenant_sk, cap)
    grant = cr.new_created_grant(certificate, cap, p.ed25519_public(target_seed), expires_at_millis=grant_expires)
    return certificate, cr.issue_created_grant(cap_seed, grant), target_seed, grant


def created_signature(w, f):
    certificate, assignment, seed, grant = created_chain(w)
    context = AgentWriteContext(grant.target_id, f.context.identity_id, f.context.auth_method_id)
    f2 = ws.WriterVersionFields(f.tenant_id, f.secret_id, f.version, f.secret_type, f.ciphertext, context)
    return cr.sign_created_version(seed, certificate, assignment, agent_fields(f2)), f2


def all_kinds(w):
    f = fields_for(w)
    yield 1, owner_signature(w, f), f
    yield 2, delegated_signature(w, f), f
    yield 4, writer_signature(w, f), f
    sig, f3 = created_signature(w, f)
    yield 3, sig, f3


def test_dispatch_reads_and_verifies_every_kind(w):
    for tag, signature, f in all_kinds(w):
        assert signature[0] == tag
        assert ws.read_writer_signature(signature) == ("write", w.version), tag
        assert ws.verify_writer_version(w.signing_pk, signature, w.version, f), tag
        assert not ws.verify_writer_version(w.signing_pk, signature, w.version - 1, f), tag
        assert not ws.verify_writer_version(w.signing_pk, signature, w.version + 1, f), tag
        assert not ws.verify_writer_version(p.ed25519_public(os.urandom(32)), signature, w.version, f), tag
        for what, other in variants(f):
            if tag == 1 and what in ("login", "method"):
                continue  # an owner signature does not bind the place
            assert not ws.verify_writer_version(w.signing_pk, signature, w.version, other), (tag, what)
        assert not ws.verify_writer_version(w.signing_pk, flip(signature, len(signature) - 1), w.version, f), tag
        assert not ws.verify_writer_version(w.signing_pk, signature + b"\x00", w.version, f), tag


def test_owner_signature(w):
    f = fields_for(w)
    sig = owner_signature(w, f, signer_version=7, origin="migration")
    assert len(sig) == 70 and sig[:6] == b"\x01\x01\x00\x00\x00\x07"
    assert ws.read_writer_signature(sig) == ("migration", 7)
    assert ws.verify_secret_version_signature(w.signing_pk, sig, f.tenant_id, f.secret_id, f.version, f.secret_type,
                                              f.ciphertext)
    assert not ws.verify_secret_version_signature(w.signing_pk, sig[:1] + b"\x00" + sig[2:], f.tenant_id,
                                                  f.secret_id, f.version, f.secret_type, f.ciphertext)
    assert ws.read_writer_signature(sig[:1] + b"\x02" + sig[2:]) is None
    assert owner_signature(w, f, signer_version=0)[2:6] == bytes(4)
    with pytest.raises(E2EEError, match='^e2ee: unknown signature origin "copy"$'):
        owner_signature(w, f, origin="copy")
    for bad in (-1, 4294967296):
        with pytest.raises(E2EEError, match=f"^e2ee: signer version {bad} out of range$"):
            owner_signature(w, f, signer_version=bad)
    for bad in (sig[:69], sig + b"\x00", b""):
        assert ws.read_writer_signature(bad) is None


def test_agent_made_signature_needs_a_version(w):
    f = fields_for(w, version=0)
    sig = writer_signature(w, fields_for(w))
    assert not ws.verify_writer_version(w.signing_pk, sig, w.version, f)


# Delegated Agent signatures (tag 2).

def test_delegated_signature_shape(w):
    f = fields_for(w)
    sig = delegated_signature(w, f)
    parsed = ag.parse_agent_signature(sig)
    assert parsed.issuer_version == w.version and parsed.context == w.context
    c = w.context
    t, i, m, n = len(c.target_id), len(c.identity_id), len(c.auth_method_id), len(parsed.certificate)
    assert len(sig) == 84 + t + i + m + n
    assert sig[18 + t + i + m:20 + t + i + m] == struct.pack(">H", n)
    for bad in (sig[:1] + b"\x01" + sig[2:], sig + b"\x00", sig[:-1], sig + bytes(2049 - len(sig)),
                sig[:2] + struct.pack(">I", w.version + 1) + sig[6:]):
        with pytest.raises(ErrInvalidDelegatedSignature):
            ag.parse_agent_signature(bad)


def test_delegated_signature_embedded_rules(w):
    f = agent_fields(fields_for(w))
    read_att, _ = certs.issue_grant_attestation(w.tenant_sk, w.grant(access="read"))
    forged = b"\x02\x00" + struct.pack(">I", w.version) + ag.frame_context(w.context) + \
        struct.pack(">H", len(read_att)) + read_att + bytes(64)
    with pytest.raises(ErrInvalidDelegatedSignature):
        ag.parse_agent_signature(forged)
    long_id = AgentWriteContext("tgt_" + "a" * 125, w.context.identity_id, w.context.auth_method_id)
    attestation, seed = certs.issue_grant_attestation(w.tenant_sk, w.grant())
    forged = b"\x02\x00" + struct.pack(">I", w.version) + ag.frame_context(long_id) + \
        struct.pack(">H", len(attestation)) + attestation + bytes(64)
    with pytest.raises(ErrInvalidDelegatedSignature):
        ag.parse_agent_signature(forged)
    forged = b"\x02\x00" + struct.pack(">I", w.version) + ag.frame_context(w.context) + \
        struct.pack(">H", 1025) + attestation + bytes(64)
    with pytest.raises(ErrInvalidDelegatedSignature):
        ag.parse_agent_signature(forged)
    # Signing refusals: a totp version, a seed of another Grant, a context the Grant does not cover.
    totp = ag.AgentVersionFields(f.tenant_id, f.secret_id, "totp", f.version, f.ciphertext_digest, f.context)
    _, other_seed = certs.issue_grant_attestation(w.tenant_sk, w.grant())
    one_login, one_seed = certs.issue_grant_attestation(w.tenant_sk, w.grant(identity_id=new_id("idn")))
    for seed_, att, fields_ in [(seed, attestation, totp), (other_seed, attestation, f), (one_seed, one_login, f)]:
        with pytest.raises(ErrInvalidDelegatedSignature):
            ag.sign_agent_version(seed_, att, fields_)


def test_delegated_signature_login_scope_and_expiry(w):
    f = fields_for(w)
    at_login = delegated_signature(w, f, identity_id=w.context.identity_id)
    assert ws.verify_writer_version(w.signing_pk, at_login, w.version, f)
    other_login = fields_for(w, AgentWriteContext(w.context.target_id, new_id("idn"), w.context.auth_method_id))
    assert not ws.verify_writer_version(w.signing_pk, at_login, w.version, other_login)
    # A Grant without a login signs at any login of its Target.
    assert ws.verify_writer_version(w.signing_pk, delegated_signature(w, other_login), w.version, other_login)
    # An expired Grant's versions stay verifiable.
    assert ws.verify_writer_version(w.signing_pk, delegated_signature(w, f, expires=1), w.version, f)


# Agent writer signatures (tag 4).

def test_writer_signature_shape(w):
    f = fields_for(w)
    sig = writer_signature(w, f)
    parsed = wk.parse_agent_writer_signature(sig)
    assert parsed.issuer_version == w.version and parsed.writer.agent_id == w.agent_id
    tag2 = ag.agent_version_transcript(w.version, parsed.certificate, agent_fields(f))
    tag4 = wk.agent_writer_version_transcript(w.version, parsed.certificate, agent_fields(f))
    assert tag2 != tag4
    for bad in (sig[:1] + b"\x01" + sig[2:], sig + b"\x00", sig[:-1], sig + bytes(1025 - len(sig))):
        with pytest.raises(ErrInvalidDelegatedSignature):
            wk.parse_agent_writer_signature(bad)
    seed = os.urandom(32)
    cert = wk.issue_agent_writer_certificate(w.tenant_sk, w.writer_cert(p.ed25519_public(seed)))
    with pytest.raises(ErrInvalidDelegatedSignature):
        wk.sign_agent_writer_version(os.urandom(32), cert, agent_fields(f))


# Created-chain signatures (tag 3) and created ids.

def test_created_signature_shape(w):
    f = fields_for(w)
    sig, f3 = created_signature(w, f)
    parsed = cr.parse_stored_created_signature(sig)
    assert parsed.context == f3.context and parsed.grant.target_id == f3.context.target_id
    c, g = len(parsed.certificate), len(parsed.assignment)
    t, i, m = (len(x) for x in f3.context.ids())
    assert len(sig) == 85 + t + i + m + c + g
    bad_header = sig[:1] + struct.pack(">I", w.version + 1) + sig[5:]
    for bad in (sig + b"\x00", sig[:-1], bad_header):
        with pytest.raises(ErrInvalidCreatedSignature):
            cr.parse_stored_created_signature(bad)
    cap_len_at = 5 + 12 + t + i + m
    for at, value in ((cap_len_at, 513), (cap_len_at + 2 + c, 641)):
        with pytest.raises(ErrInvalidCreatedSignature):
            cr.parse_stored_created_signature(sig[:at] + struct.pack(">H", value) + sig[at + 2:])
    no_login = AgentWriteContext(f3.context.target_id, "", f3.context.auth_method_id)
    forged = sig[:5] + ag.frame_context(no_login) + sig[5 + 12 + t + i + m:]
    with pytest.raises(ErrInvalidCreatedSignature):
        cr.parse_stored_created_signature(forged)


def test_created_signature_free_mode_verifies_but_is_never_made(w):
    certificate, assignment, seed, grant = created_chain(w, mode="free")
    assert grant.access == "write"
    context = AgentWriteContext(grant.target_id, w.context.identity_id, w.context.auth_method_id)
    f = fields_for(w, context)
    with pytest.raises(ErrInvalidCreatedSignature):
        cr.sign_created_version(seed, certificate, assignment, agent_fields(f))
    # A stored signature of a free-mode pair, as another writer made it.
    body = (b"\x03" + struct.pack(">I", w.version) + ag.frame_context(context)
            + struct.pack(">H", len(certificate)) + certificate + struct.pack(">H", len(assignment)) + assignment)
    sig = body + p.ed25519_sign(seed, cr.created_version_transcript(w.version, certificate, assignment,
                                                                    agent_fields(f)))
    assert cr.parse_stored_created_signature(sig).capability.mode == "free"
    assert ws.verify_writer_version(w.signing_pk, sig, w.version, f)
    with pytest.raises(ErrInvalidCreatedSignature):
        cr.parse_created_signature(sig, False)


def test_created_signature_needs_the_grants_target(w):
    certificate, assignment, seed, grant = created_chain(w)
    with pytest.raises(ErrInvalidCreatedSignature):
        cr.sign_created_version(seed, certificate, assignment, agent_fields(fields_for(w)))
    context = AgentWriteContext(grant.target_id, w.context.identity_id, w.context.auth_method_id)
    with pytest.raises(ErrInvalidCreatedSignature):
        cr.sign_created_version(os.urandom(32), certificate, assignment, agent_fields(fields_for(w, context)))
