"""Tenant-issued certificates and seed wraps, made on one side and parsed, verified or opened on the other."""

import os

import pytest

from brevdouble import certs
from brevdouble import created as cr
from brevdouble import primitives as p
from brevdouble import writerkey as wk
from brevdouble.certs import AgentWriteContext
from brevdouble.encoding import new_id
from brevdouble.errors import E2EEError, FixedError
from brevdouble.keyattest import issue_agent_key_attestation, verify_agent_key_attestation
from certforge import KINDS, mutations
from conftest import unhex
from world import World, flip

# The C++ parser of each kind, and the argument it takes the bytes in.
CPP_PARSERS = {
    "grant attestation": ("parse_grant_attestation", "attestation", {}),
    "writer certificate": ("parse_agent_writer_certificate", "certificate", {}),
    "key attestation": ("parse_agent_key_attestation", "attestation", {}),
    "capability": ("parse_create_capability", "certificate", {"free": False}),
    "created grant": ("parse_created_grant", "grant", {}),
}


@pytest.fixture(scope="module")
def w():
    return World.new()


def record(obj) -> dict:
    """A parsed record as the tool writes it."""
    return {k: (v.hex() if isinstance(v, bytes) else v) for k, v in obj.__dict__.items()}


def sample_positions(data: bytes):
    return sorted(set(range(0, len(data), 11)) | {0, 1, 4, 5, len(data) - 65, len(data) - 1})


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.name)
def test_parsers_agree_on_every_malformed_variant(cpp, w, kind):
    op, arg, extra = CPP_PARSERS[kind.name]
    good = kind.make(w)
    assert cpp.call(op, **{arg: good}, **extra) == record(kind.parse(good))
    for name, change in mutations(kind, w):
        bad = kind.make(w, **change)
        with pytest.raises(kind.error):
            kind.parse(bad)
        err = cpp.refuses(op, **{arg: bad}, **extra)
        assert err.fixed == [kind.error.__name__] and err.message == kind.error.text, name


def test_grant_attestations_are_the_same_bytes(cpp, w):
    grants = [w.grant(), w.grant(access="read"), w.grant(access="supervised-write"),
              w.grant(identity_id=w.context.identity_id, expires=253402300799999)]
    for g in grants:
        made = cpp.call("issue_grant_attestation", tenant_private_key=w.tenant_sk, grant=g)
        attestation, seed = certs.issue_grant_attestation(w.tenant_sk, g)
        assert (unhex(made["attestation"]), unhex(made["seed"])) == (attestation, seed)
        parsed = cpp.call("verify_grant_attestation", signing_public_key=w.signing_pk, attestation=attestation,
                          tenant_id=w.tenant_id, tenant_key_version=w.version)
        assert parsed == record(certs.verify_grant_attestation(w.signing_pk, attestation, w.tenant_id, w.version))
    other_pk = os.urandom(32)
    refused = cpp.refuses("issue_grant_attestation", tenant_private_key=w.tenant_sk,
                          grant={**record(w.grant()), "tenant_public_key": other_pk.hex()})
    assert refused.fixed == ["ErrInvalidGrantAttestation"]


def test_grant_attestation_altered_bytes(cpp, w):
    attestation, _ = certs.issue_grant_attestation(w.tenant_sk, w.grant())
    for i in sample_positions(attestation):
        bad = flip(attestation, i)
        with pytest.raises(E2EEError):
            certs.verify_grant_attestation(w.signing_pk, bad, w.tenant_id, w.version)
        cpp.refuses("verify_grant_attestation", signing_public_key=w.signing_pk, attestation=bad,
                    tenant_id=w.tenant_id, tenant_key_version=w.version)


def _seed_args(w, grant, **change):
    args = dict(tenant_id=w.tenant_id, tenant_key_version=w.version, grant_id=grant.grant_id, agent_id=w.agent_id,
                context=w.context, now_millis=1_999_999_999_999)
    args.update(change)
    return args


def test_delegated_seed_wraps_both_ways(cpp, w):
    grant = w.grant(expires=2_000_000_000_000)
    attestation, seed = certs.issue_grant_attestation(w.tenant_sk, grant)
    py_wrap = certs.wrap_agent_signing_seed(seed, w.signing_pk, attestation, w.tenant_id, w.version)
    assert unhex(cpp.call("open_agent_signing_seed", agent_private_key=w.agent_sk, signing_public_key=w.signing_pk,
                          attestation=attestation, seed_wrap=py_wrap, **_seed_args(w, grant))) == seed
    cpp_wrap = unhex(cpp.call("wrap_agent_signing_seed", seed=seed, signing_public_key=w.signing_pk,
                              attestation=attestation, tenant_id=w.tenant_id, tenant_key_version=w.version))
    assert certs.open_agent_signing_seed(w.agent_sk, w.signing_pk, attestation, cpp_wrap,
                                         **_seed_args(w, grant)) == seed
    other_login = AgentWriteContext(w.context.target_id, new_id("idn"), w.context.auth_method_id)
    for change in (dict(now_millis=2_000_000_000_000), dict(now_millis=0), dict(grant_id=new_id("grant")),
                   dict(tenant_key_version=w.version + 1),
                   dict(context=AgentWriteContext(new_id("tgt"), w.context.identity_id, w.context.auth_method_id))):
        err = cpp.refuses("open_agent_signing_seed", agent_private_key=w.agent_sk, signing_public_key=w.signing_pk,
                          attestation=attestation, seed_wrap=py_wrap, **_seed_args(w, grant, **change))
        assert err.fixed == ["ErrInvalidGrantAttestation"], change
    assert cpp.call("open_agent_signing_seed", agent_private_key=w.agent_sk, signing_public_key=w.signing_pk,
                    attestation=attestation, seed_wrap=py_wrap, **_seed_args(w, grant, context=other_login))
    for bad_wrap in (flip(py_wrap, 40), py_wrap[:80]):
        err = cpp.refuses("open_agent_signing_seed", agent_private_key=w.agent_sk, signing_public_key=w.signing_pk,
                          attestation=attestation, seed_wrap=bad_wrap, **_seed_args(w, grant))
        assert (err.message, err.fixed) == ("e2ee: invalid Grant attestation", ["ErrInvalidGrantAttestation"])
        with pytest.raises(E2EEError):
            certs.open_agent_signing_seed(w.agent_sk, w.signing_pk, attestation, flip(cpp_wrap, 40),
                                          **_seed_args(w, grant))
    check = dict(grant_id=grant.grant_id, agent_id=w.agent_id, agent_public_key=w.agent_pk, context=w.context)
    assert cpp.call("verify_grant_for_write", signing_public_key=w.signing_pk, attestation=attestation,
                    tenant_id=w.tenant_id, tenant_key_version=w.version, now_millis=1_999_999_999_999, **check)
    cpp.refuses("verify_grant_for_write", signing_public_key=w.signing_pk, attestation=attestation,
                tenant_id=w.tenant_id, tenant_key_version=w.version, now_millis=2_000_000_000_000, **check)


def test_writer_certificates_both_ways(cpp, w):
    seed = os.urandom(32)
    cert_record = w.writer_cert(p.ed25519_public(seed))
    cert = wk.issue_agent_writer_certificate(w.tenant_sk, cert_record)
    assert unhex(cpp.call("issue_agent_writer_certificate", tenant_private_key=w.tenant_sk,
                          certificate=cert_record)) == cert
    assert cpp.call("verify_agent_writer_certificate", signing_public_key=w.signing_pk, certificate=cert,
                    tenant_id=w.tenant_id, tenant_key_version=w.version) == record(cert_record)
    py_wrap = wk.wrap_agent_writer_seed(seed, cert, w.agent_pk)
    open_args = dict(agent_private_key=w.agent_sk, signing_public_key=w.signing_pk, certificate=cert,
                     tenant_id=w.tenant_id, agent_id=w.agent_id, tenant_key_version=w.version)
    assert unhex(cpp.call("open_agent_writer_key", seed_wrap=py_wrap, **open_args)) == seed
    cpp_wrap = unhex(cpp.call("wrap_agent_writer_key", seed=seed, signing_public_key=w.signing_pk, certificate=cert,
                              tenant_id=w.tenant_id, tenant_key_version=w.version))
    assert wk.open_agent_writer_key(w.agent_sk, w.signing_pk, cert, cpp_wrap, w.tenant_id, w.agent_id,
                                    w.version) == seed
    wrong_seed = wk.wrap_agent_writer_seed(os.urandom(32), cert, w.agent_pk)
    for change in (dict(seed_wrap=flip(py_wrap, 60)), dict(seed_wrap=py_wrap[:80]), dict(seed_wrap=wrong_seed),
                   dict(seed_wrap=py_wrap, agent_id=new_id("agt")), dict(seed_wrap=py_wrap, tenant_key_version=2),
                   dict(seed_wrap=py_wrap, certificate=flip(cert, len(cert) - 1))):
        err = cpp.refuses("open_agent_writer_key", **{**open_args, **change})
        assert (err.message, err.fixed) == ("e2ee: invalid Agent writer key", ["ErrInvalidAgentWriterKey"])
    with pytest.raises(E2EEError):
        wk.open_agent_writer_key(w.agent_sk, w.signing_pk, cert, flip(cpp_wrap, 60), w.tenant_id, w.agent_id,
                                 w.version)


def test_key_attestations_both_ways(cpp, w):
    att_record = w.key_attestation()
    attestation = issue_agent_key_attestation(w.tenant_sk, att_record)
    assert unhex(cpp.call("issue_agent_key_attestation", tenant_private_key=w.tenant_sk,
                          attestation=att_record)) == attestation
    assert cpp.call("verify_agent_key_attestation", signing_public_key=w.signing_pk, attestation=attestation,
                    tenant_id=w.tenant_id, tenant_key_version=w.version) == record(att_record)
    for i in sample_positions(attestation):
        bad = flip(attestation, i)
        with pytest.raises(E2EEError):
            verify_agent_key_attestation(w.signing_pk, bad, w.tenant_id, w.version)
        err = cpp.refuses("verify_agent_key_attestation", signing_public_key=w.signing_pk, attestation=bad,
                          tenant_id=w.tenant_id, tenant_key_version=w.version)
        assert err.fixed == ["ErrInvalidAgentKeyAttestation"]
    cpp.refuses("verify_agent_key_attestation", signing_public_key=w.signing_pk, attestation=attestation,
                tenant_id=w.tenant_id, tenant_key_version=w.version - 1)


def test_created_ids_agree(cpp):
    tenant, cap = new_id("tnt"), new_id("cap")
    digest, nonce = os.urandom(32), os.urandom(32)
    for kind in cr.DERIVED_KINDS:
        for index in (0, 1, 255):
            assert cpp.call("derive_created_id", tenant_id=tenant, capability_id=cap, digest=digest, kind=kind,
                            nonce=nonce, index=index) == cr.derive_created_id(tenant, cap, digest, kind, nonce, index)
    for change in (dict(index=256), dict(index=-1), dict(nonce=bytes(32)), dict(digest=digest[:31]),
                   dict(kind="cap"), dict(kind="tnt"), dict(kind="agt"), dict(tenant_id=cap)):
        args = {**dict(tenant_id=tenant, capability_id=cap, digest=digest, kind="tgt", nonce=nonce, index=0),
                **change}
        err = cpp.refuses("derive_created_id", **args)
        assert (err.message, err.fixed) == ("e2ee: invalid creation manifest", ["ErrInvalidCreationManifest"])


def _chain(w, mode="supervised", cap_expires=0, grant_expires=0):
    cap_seed, target_seed = os.urandom(32), os.urandom(32)
    cap = w.capability(mode=mode, expires=cap_expires, delegated_pk=p.ed25519_public(cap_seed))
    certificate = cr.issue_create_capability(w.tenant_sk, cap)
    grant = cr.new_created_grant(certificate, cap, p.ed25519_public(target_seed), expires_at_millis=grant_expires)
    return cap_seed, target_seed, cap, certificate, grant, cr.issue_created_grant(cap_seed, grant)


def test_capabilities_and_created_grants_both_ways(cpp, w):
    cap_seed, target_seed, cap, certificate, grant, assignment = _chain(w, cap_expires=3_000_000_000_000,
                                                                        grant_expires=2_000_000_000_000)
    assert unhex(cpp.call("issue_create_capability", tenant_private_key=w.tenant_sk, capability=cap)) == certificate
    assert unhex(cpp.call("issue_created_grant", seed=cap_seed, grant=grant)) == assignment
    verified = cpp.call("verify_created_grant", signing_public_key=w.signing_pk, certificate=certificate,
                        grant=assignment, tenant_id=w.tenant_id, tenant_key_version=w.version, free=False)
    assert verified == {"capability": record(cap), "grant": record(grant)}
    for cert, asg in [(flip(certificate, 100), assignment), (certificate, flip(assignment, 100)),
                      (certificate, flip(assignment, len(assignment) - 1))]:
        err = cpp.refuses("verify_created_grant", signing_public_key=w.signing_pk, certificate=cert, grant=asg,
                          tenant_id=w.tenant_id, tenant_key_version=w.version, free=False)
        assert err.fixed == ["ErrInvalidCreatedGrant"]
        with pytest.raises(FixedError):
            cr.verify_created_grant(w.signing_pk, cert, asg, w.tenant_id, w.version)
    # Free mode: verified only where it is admitted.
    _, _, free_cap, free_cert, free_grant, free_asg = _chain(w, mode="free")
    args = dict(signing_public_key=w.signing_pk, certificate=free_cert, grant=free_asg, tenant_id=w.tenant_id,
                tenant_key_version=w.version)
    assert cpp.refuses("verify_created_grant", free=False, **args).fixed == ["ErrInvalidCreatedGrant"]
    assert cpp.call("verify_created_grant", free=True, **args)["grant"]["access"] == "write"
    assert cpp.refuses("issue_create_capability", tenant_private_key=w.tenant_sk,
                       capability={**record(cap), "mode": "Free"}).fixed == ["ErrInvalidCreateCapability"]


def test_target_seed_wraps_both_ways(cpp, w):
    _, target_seed, cap, certificate, grant, assignment = _chain(w, grant_expires=2_000_000_000_000)
    request = dict(tenant_id=w.tenant_id, tenant_key_version=w.version, grant_id=grant.grant_id, agent_id=w.agent_id,
                   now_millis=1_999_999_999_999)
    py_wrap = cr.wrap_created_target_seed(target_seed, assignment, w.agent_pk)
    open_args = dict(agent_private_key=w.agent_sk, signing_public_key=w.signing_pk, certificate=certificate,
                     grant=assignment, **request)
    assert unhex(cpp.call("open_created_target_seed", seed_wrap=py_wrap, **open_args)) == target_seed
    cpp_wrap = unhex(cpp.call("wrap_created_target_seed", seed=target_seed, grant=assignment))
    assert cr.open_created_target_seed(w.agent_sk, w.signing_pk, certificate, assignment, cpp_wrap,
                                       **request) == target_seed
    with pytest.raises(E2EEError):
        cr.open_created_target_seed(w.agent_sk, w.signing_pk, certificate, assignment, flip(cpp_wrap, 70), **request)
    wrong_seed = cr.wrap_created_target_seed(os.urandom(32), assignment, w.agent_pk)
    for change in (dict(seed_wrap=flip(py_wrap, 70)), dict(seed_wrap=wrong_seed), dict(seed_wrap=py_wrap[:80]),
                   dict(seed_wrap=py_wrap, now_millis=2_000_000_000_000), dict(seed_wrap=py_wrap, now_millis=0),
                   dict(seed_wrap=py_wrap, grant_id=new_id("grant")),
                   dict(seed_wrap=py_wrap, agent_private_key=World.new().agent_sk)):
        err = cpp.refuses("open_created_target_seed", **{**open_args, **change})
        assert (err.message, err.fixed) == ("e2ee: invalid created-Grant assignment", ["ErrInvalidCreatedGrant"])
