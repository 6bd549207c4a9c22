"""Certificates of every Tenant-issued kind laid out field by field, and the ways each can be malformed: the
same cases serve the double's own tests and the cross-check against the C++ parsers."""

import os
import struct

from brevdouble import certs
from brevdouble import created as cr
from brevdouble import primitives as p
from brevdouble.encoding import new_id
from brevdouble.errors import (ErrInvalidAgentKeyAttestation, ErrInvalidAgentWriterKey, ErrInvalidCreateCapability,
                               ErrInvalidCreatedGrant, ErrInvalidGrantAttestation)
from brevdouble.keyattest import parse_agent_key_attestation
from brevdouble.writerkey import parse_agent_writer_certificate
from world import frame

# The delegated seed of the capability that signs the created Grants below.
_CAP_SEED = os.urandom(32)


class Kind:
    """One certificate kind: how to lay out a valid body and how the parser refuses."""

    def __init__(self, name, tag, max_size, parse, error, fields, expiry_index=None, signer=None, extra=()):
        self.name, self.tag, self.max_size, self.parse, self.error = name, tag, max_size, parse, error
        self.fields, self.expiry_index, self.signer, self.extra = fields, expiry_index, signer, extra

    def make(self, w, fields=None, header_version=None, between=b"", tag=None):
        fields = self.fields(w) if fields is None else fields
        if self.signer is None:
            return w.tenant_signed(tag or self.tag, fields, header_version, between)
        body = frame(fields)
        version = w.version if header_version is None else header_version
        return bytes([tag or self.tag]) + struct.pack(">I", version) + body + between + \
            p.ed25519_sign(self.signer(w), body)


def grant_fields(w):
    g = w.grant(identity_id=w.context.identity_id, expires=1_900_000_000_000)
    return [certs.GRANT_LABEL.encode(), g.tenant_id.encode(), b"%d" % w.version, w.tenant_pk, g.grant_id.encode(),
            w.agent_id.encode(), b"1", w.agent_pk, g.target_id.encode(), g.identity_id.encode(), b"write",
            b"1900000000000", p.ed25519_public(os.urandom(32))]


def writer_fields(w):
    return [b"brevane:e2ee:agent-writer-key:v1", w.tenant_id.encode(), b"%d" % w.version, w.tenant_pk,
            w.agent_id.encode(), b"1", w.agent_pk, p.ed25519_public(os.urandom(32))]


def key_attestation_fields(w):
    return [b"brevane:e2ee:agent-key-attestation:v1", w.tenant_id.encode(), b"%d" % w.version, w.tenant_pk,
            w.agent_id.encode(), b"1", w.agent_pk]


def capability_fields(w):
    return [cr.CAPABILITY_LABEL.encode(), w.tenant_id.encode(), b"%d" % w.version, w.tenant_pk,
            new_id("cap").encode(), w.agent_id.encode(), b"1", w.agent_pk, b"supervised", b"1900000000000",
            p.ed25519_public(_CAP_SEED)]



def created_fields(w):
    cap = w.capability(expires=0, delegated_pk=p.ed25519_public(_CAP_SEED))
    cert = cr.issue_create_capability(w.tenant_sk, cap)
    g = cr.new_created_grant(cert, cap, p.ed25519_public(os.urandom(32)), expires_at_millis=1_900_000_000_000)
    return [cr.GRANT_LABEL.encode(), g.tenant_id.encode(), b"%d" % w.version, g.capability_id.encode(),
            g.capability_digest, g.manifest_digest, g.nonce, g.grant_id.encode(), g.target_id.encode(),
            g.agent_id.encode(), b"1", g.agent_public_key, g.access.encode(),
            b"1900000000000", g.target_writer_public_key]


def replace(fields, index, value):
    return fields[:index] + [value] + fields[index + 1:]


GRANT_EXTRA = [
    ("access Write", lambda f: replace(f, 10, b"Write")),
    ("read with a delegated key", lambda f: replace(f, 10, b"read")),
    ("write without a delegated key", lambda f: replace(f, 12, b"")),
    ("all-zero delegated key", lambda f: replace(f, 12, bytes(32))),
    ("login of another kind", lambda f: replace(f, 9, new_id("am").encode())),
    ("no Target", lambda f: replace(f, 8, b"")),
]
CAPABILITY_EXTRA = [
    ("mode free where it is refused", lambda f: replace(f, 8, b"free")),
    ("mode Supervised", lambda f: replace(f, 8, b"Supervised")),
    ("capability id of another kind", lambda f: replace(f, 4, new_id("grant").encode())),
]
CREATED_EXTRA = [
    ("nonce of 31 bytes", lambda f: replace(f, 6, f[6][:31])),
    ("grant id not derived", lambda f: replace(f, 7, new_id("grant").encode())),
    ("target id not derived", lambda f: replace(f, 8, new_id("tgt").encode())),
    ("digest of 31 bytes", lambda f: replace(f, 4, f[4][:31])),
    ("manifest digest of 33 bytes", lambda f: replace(f, 5, f[5] + b"\x00")),
    ("access read", lambda f: replace(f, 12, b"read")),
    ("all-zero target writer key", lambda f: replace(f, 14, bytes(32))),
]
WRITER_EXTRA = [
    ("all-zero writer key", lambda f: replace(f, 7, bytes(32))),
    ("Tenant key of 33 bytes", lambda f: replace(f, 3, f[3] + b"\x01")),
]

KINDS = [
    Kind("grant attestation", 1, 1024, certs.parse_grant_attestation, ErrInvalidGrantAttestation, grant_fields, 11,
         extra=GRANT_EXTRA),
    Kind("writer certificate", 1, 512, parse_agent_writer_certificate, ErrInvalidAgentWriterKey, writer_fields,
         extra=WRITER_EXTRA),
    Kind("key attestation", 1, 512, parse_agent_key_attestation, ErrInvalidAgentKeyAttestation, key_attestation_fields),
    Kind("capability", 4, 512, cr.parse_create_capability, ErrInvalidCreateCapability, capability_fields, 9,
         extra=CAPABILITY_EXTRA),
    Kind("created grant", 5, 640, cr.parse_created_grant, ErrInvalidCreatedGrant, created_fields, 13,
         signer=lambda w: _CAP_SEED, extra=CREATED_EXTRA),
]
AGENT_KEY_VERSION_INDEX = {"grant attestation": 6, "writer certificate": 5, "key attestation": 5, "capability": 6,
                           "created grant": 10}


def mutations(kind, w):
    """(name, arguments of Kind.make) for every malformed variant of one valid certificate."""
    f = kind.fields(w)
    ak = AGENT_KEY_VERSION_INDEX[kind.name]
    other_label = b"brevane:e2ee:agent-writer-key:v1" if kind.name != "writer certificate" \
        else certs.GRANT_LABEL.encode()
    yield "extra field", dict(fields=f + [b"x"])
    yield "missing field", dict(fields=f[:-1])
    yield "byte before signature", dict(fields=f, between=b"\x00")
    yield "field of 129 bytes", dict(fields=replace(f, 1, b"t" * 129))
    yield "other label", dict(fields=replace(f, 0, other_label))
    yield "other tag", dict(fields=f, tag=kind.tag + 1)
    yield "header version differs", dict(fields=f, header_version=w.version + 1)
    for bad in (b"0%d" % w.version, b"0", b"+%d" % w.version, b"", b" %d" % w.version, b"4294967296"):
        yield f"version field {bad!r}", dict(fields=replace(f, 2, bad),
                                             header_version=0 if bad in (b"0", b"") else None)
    for bad in (b"2", b"01", b"", b"0"):
        yield f"agent key version {bad!r}", dict(fields=replace(f, ak, bad))
    if kind.expiry_index is not None:
        yield "expiry 0", dict(fields=replace(f, kind.expiry_index, b"0"))
        yield "expiry past the last millisecond", dict(fields=replace(f, kind.expiry_index, b"253402300800000"))
    agent_pk_index = ak + 1
    yield "all-zero agent key", dict(fields=replace(f, agent_pk_index, bytes(32)))
    yield "short agent key", dict(fields=replace(f, agent_pk_index, bytes(30) + b"\x01"))
    for name, change in kind.extra:
        yield name, dict(fields=change(f))
