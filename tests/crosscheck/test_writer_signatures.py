"""Writer signatures of every kind and signing links: the same bytes on both sides for the same inputs, each
side's signatures verified by the other, and altered ones refused by both."""

import os
import struct

import pytest

from brevdouble import agentsig as ag
from brevdouble import certs
from brevdouble import created as cr
from brevdouble import primitives as p
from brevdouble import tenantkey as tk
from brevdouble import writerkey as wk
from brevdouble import writersig as ws
from brevdouble.certs import AgentWriteContext
from brevdouble.encoding import new_id
from brevdouble.keywrap import generate_key_pair
from conftest import unhex
from world import World, flip

CIPHERTEXT = os.urandom(60)


@pytest.fixture(scope="module")
def w():
    return World.new()


def writer_fields(w, context=None, **change) -> ws.WriterVersionFields:
    values = dict(tenant_id=w.tenant_id, secret_id=_SECRET, version=4, secret_type="ssh-key", ciphertext=CIPHERTEXT,
                  context=context or w.context)
    values.update(change)
    return ws.WriterVersionFields(**values)


_SECRET = new_id("sec")


def variants(f: ws.WriterVersionFields):
    c = f.context
    yield "secret", writer_fields_like(f, secret_id=new_id("sec"))
    yield "version", writer_fields_like(f, version=f.version + 1)
    yield "type", writer_fields_like(f, secret_type="passphrase")
    yield "ciphertext", writer_fields_like(f, ciphertext=flip(f.ciphertext, 9))
    yield "tenant", writer_fields_like(f, tenant_id=new_id("tnt"))
    yield "login", writer_fields_like(f, context=AgentWriteContext(c.target_id, new_id("idn"), c.auth_method_id))
    yield "method", writer_fields_like(f, context=AgentWriteContext(c.target_id, c.identity_id, new_id("am")))


def writer_fields_like(f, **change):
    return ws.WriterVersionFields(**{**f.__dict__, **change})


def made_both_ways(cpp, w):
    """(tag, signature by C++, signature by Python, fields) for every writer kind."""
    f = writer_fields(w)
    af = f.agent_fields()
    owner_py = ws.sign_secret_version(w.tenant_sk, w.version, "write", f.tenant_id, f.secret_id, f.version,
                                      f.secret_type, f.ciphertext)
    owner_cpp = cpp.call("sign_secret_version", tenant_private_key=w.tenant_sk, signer_version=w.version,
                         origin="write", fields=f)
    yield 1, unhex(owner_cpp), owner_py, f

    attestation, seed = certs.issue_grant_attestation(w.tenant_sk, w.grant())
    yield 2, unhex(cpp.call("sign_agent_version", seed=seed, attestation=attestation, fields=af)), \
        ag.sign_agent_version(seed, attestation, af), f

    writer_seed = os.urandom(32)
    cert = wk.issue_agent_writer_certificate(w.tenant_sk, w.writer_cert(p.ed25519_public(writer_seed)))
    yield 4, unhex(cpp.call("sign_agent_writer_version", seed=writer_seed, certificate=cert, fields=af)), \
        wk.sign_agent_writer_version(writer_seed, cert, af), f

    cap_seed, target_seed = os.urandom(32), os.urandom(32)
    cap = w.capability(delegated_pk=p.ed25519_public(cap_seed))
    certificate = cr.issue_create_capability(w.tenant_sk, cap)
    grant = cr.new_created_grant(certificate, cap, p.ed25519_public(target_seed))
    assignment = cr.issue_created_grant(cap_seed, grant)
    f3 = writer_fields(w, AgentWriteContext(grant.target_id, w.context.identity_id, w.context.auth_method_id))
    af3 = f3.agent_fields()
    yield 3, unhex(cpp.call("sign_created_version", seed=target_seed, certificate=certificate, grant=assignment,
                            fields=af3)), cr.sign_created_version(target_seed, certificate, assignment, af3), f3


def test_signatures_of_every_kind_agree(cpp, w):
    for tag, by_cpp, by_py, f in made_both_ways(cpp, w):
        assert by_cpp == by_py, tag  # Ed25519 is deterministic: the same inputs give the same bytes
        assert cpp.call("read_writer_signature", signature=by_py) == {"origin": "write", "issuer_version": w.version}
        assert cpp.call("verify_writer_version", signing_public_key=w.signing_pk, signature=by_py,
                        expected_version=w.version, fields=f) is True, tag
        for expected in (w.version - 1, w.version + 1):
            assert cpp.call("verify_writer_version", signing_public_key=w.signing_pk, signature=by_py,
                            expected_version=expected, fields=f) is False, tag
        for what, other in variants(f):
            if tag == 1 and what in ("login", "method"):
                continue  # an owner signature does not bind where the version is written
            assert cpp.call("verify_writer_version", signing_public_key=w.signing_pk, signature=by_py,
                            expected_version=w.version, fields=other) is False, (tag, what)
        for i in sorted(set(range(0, len(by_py), 13)) | {1, 5, len(by_py) - 1}):
            bad = flip(by_py, i)
            assert cpp.call("verify_writer_version", signing_public_key=w.signing_pk, signature=bad,
                            expected_version=w.version, fields=f) is False, (tag, i)
            assert not ws.verify_writer_version(w.signing_pk, flip(by_cpp, i), w.version, f), (tag, i)


def test_agent_made_parsers_agree(cpp, w):
    sigs = {tag: (sig, f) for tag, sig, _, f in made_both_ways(cpp, w)}
    sig2, f = sigs[2]
    parsed = cpp.call("parse_agent_signature", signature=sig2)
    py = ag.parse_agent_signature(sig2)
    assert parsed == {"issuer_version": py.issuer_version, "context": py.context.__dict__,
                      "certificate": py.certificate.hex(), "signature": py.signature.hex()}
    sig4, _ = sigs[4]
    parsed = cpp.call("parse_agent_writer_signature", signature=sig4)
    assert parsed["writer"]["agent_id"] == w.agent_id and parsed["issuer_version"] == w.version
    sig3, f3 = sigs[3]
    parsed = cpp.call("parse_created_signature", signature=sig3, free=False)
    py3 = cr.parse_stored_created_signature(sig3)
    assert (parsed["certificate"], parsed["assignment"]) == (py3.certificate.hex(), py3.assignment.hex())
    malformed = [
        ("parse_agent_signature", sig2[:1] + b"\x01" + sig2[2:]), ("parse_agent_signature", sig2 + b"\x00"),
        ("parse_agent_signature", sig2[:2] + struct.pack(">I", w.version + 1) + sig2[6:]),
        ("parse_agent_signature", sig2 + bytes(2049 - len(sig2))),
        ("parse_agent_writer_signature", sig4[:1] + b"\x01" + sig4[2:]),
        ("parse_agent_writer_signature", sig4 + bytes(1025 - len(sig4))),
        ("parse_agent_writer_signature", sig4[:-1]),
        ("parse_created_signature", sig3 + b"\x00"),
        ("parse_created_signature", sig3[:1] + struct.pack(">I", w.version + 1) + sig3[5:]),
    ]
    for op, bad in malformed:
        args = {"free": True} if op == "parse_created_signature" else {}
        err = cpp.refuses(op, signature=bad, **args)
        assert err.fixed == (["ErrInvalidCreatedSignature"] if op == "parse_created_signature"
                             else ["ErrInvalidDelegatedSignature"]), op


def test_transcripts_agree(cpp, w):
    attestation, _ = certs.issue_grant_attestation(w.tenant_sk, w.grant())
    af = writer_fields(w).agent_fields()
    assert unhex(cpp.call("agent_version_transcript", issuer_version=w.version, attestation=attestation,
                          fields=af)) == ag.agent_version_transcript(w.version, attestation, af)


def test_owner_signature_details(cpp, w):
    f = writer_fields(w)
    for signer_version, origin in [(0, "write"), (7, "migration"), (4294967295, "write")]:
        sig = unhex(cpp.call("sign_secret_version", tenant_private_key=w.tenant_sk, signer_version=signer_version,
                             origin=origin, fields=f))
        assert ws.read_writer_signature(sig) == (origin, signer_version)
        assert ws.verify_secret_version_signature(w.signing_pk, sig, f.tenant_id, f.secret_id, f.version,
                                                  f.secret_type, f.ciphertext)
        py = ws.sign_secret_version(w.tenant_sk, signer_version, origin, f.tenant_id, f.secret_id, f.version,
                                    f.secret_type, f.ciphertext)
        assert cpp.call("verify_secret_version_signature", signing_public_key=w.signing_pk, signature=py, fields=f)
        assert not cpp.call("verify_secret_version_signature", signing_public_key=w.signing_pk,
                            signature=py[:1] + bytes([1 - py[1]]) + py[2:], fields=f)
    for signer_version, origin, message in [(-1, "write", "e2ee: signer version -1 out of range"),
                                            (4294967296, "write", "e2ee: signer version 4294967296 out of range"),
                                            (1, "copy", 'e2ee: unknown signature origin "copy"')]:
        assert cpp.refuses("sign_secret_version", tenant_private_key=w.tenant_sk, signer_version=signer_version,
                           origin=origin, fields=f).message == message
    for bad in (b"", b"\x01" * 70, b"\x01\x02" + bytes(68), b"\x01\x00" + bytes(67), b"\x05" + bytes(80),
                b"\x02\x00" + bytes(100), b"\x03" + bytes(100), b"\x04\x00" + bytes(100)):
        py = ws.read_writer_signature(bad)
        expected = None if py is None else {"origin": py[0], "issuer_version": py[1]}
        assert cpp.call("read_writer_signature", signature=bad) == expected, bad[:2]


def test_free_mode_stored_signature(cpp, w):
    cap_seed, target_seed = os.urandom(32), os.urandom(32)
    cap = w.capability(mode="free", delegated_pk=p.ed25519_public(cap_seed))
    certificate = cr.issue_create_capability(w.tenant_sk, cap)
    grant = cr.new_created_grant(certificate, cap, p.ed25519_public(target_seed))
    assignment = cr.issue_created_grant(cap_seed, grant)
    f = writer_fields(w, AgentWriteContext(grant.target_id, w.context.identity_id, w.context.auth_method_id))
    af = f.agent_fields()
    sig = (b"\x03" + struct.pack(">I", w.version) + ag.frame_context(f.context)
           + struct.pack(">H", len(certificate)) + certificate + struct.pack(">H", len(assignment)) + assignment
           + p.ed25519_sign(target_seed, cr.created_version_transcript(w.version, certificate, assignment, af)))
    assert cpp.call("verify_writer_version", signing_public_key=w.signing_pk, signature=sig,
                    expected_version=w.version, fields=f) is True
    assert cpp.refuses("parse_created_signature", signature=sig, free=False).fixed == ["ErrInvalidCreatedSignature"]
    err = cpp.refuses("sign_created_version", seed=target_seed, certificate=certificate, grant=assignment, fields=af)
    assert err.fixed == ["ErrInvalidCreatedSignature"]


def test_signing_links_both_ways(cpp, w):
    new_sk, new_pk = generate_key_pair()
    new_signing = tk.signing_public_key(new_sk)
    link = tk.make_signing_link(w.tenant_sk, w.tenant_id, w.version, w.version + 1, new_signing, new_pk)
    fields = dict(tenant_id=w.tenant_id, previous_version=w.version, previous_signing_public_key=w.signing_pk,
                  version=w.version + 1, signing_public_key=new_signing, tenant_public_key=new_pk)
    assert unhex(cpp.call("sign_signing_link", previous_tenant_private_key=w.tenant_sk, **fields)) == link
    assert cpp.call("verify_signing_link", link=link, **fields) is True
    for change in (dict(link=flip(link, 30)), dict(link=link[:64]), dict(link=b"\x02" + link[1:]),
                   dict(previous_version=w.version + 1), dict(version=w.version + 2),
                   dict(tenant_public_key=flip(new_pk, 0)), dict(signing_public_key=flip(new_signing, 0))):
        assert cpp.call("verify_signing_link", **{**dict(link=link), **fields, **change}) is False, change
