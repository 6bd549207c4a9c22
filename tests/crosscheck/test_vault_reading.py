"""The vault model's versions read by the C++ side as a retrieval would, and a version sealed and signed by the
C++ side stored in the model and opened there."""

import os

import pytest

from brevdouble import keywrap as kw
from brevdouble.agentsig import AgentVersionFields
from brevdouble.vault import OwnerSigner, SecretVersion, Vault, Wrapped, context_of
from conftest import unhex


@pytest.fixture()
def vault():
    return Vault()


def cpp_open(cpp, vault, context, secret, number, reader_kind, reader_id, key_version, private_key, pin):
    """What a reader does with a version: check the writer signature under its pin, unwrap, open."""
    version = secret.versions[number - 1]
    signing_key, pinned = pin
    fields = dict(tenant_id=vault.tenant.id, secret_id=secret.id, version=number, secret_type=secret.type,
                  ciphertext=version.ciphertext, context=context)
    if not cpp.call("verify_writer_version", signing_public_key=signing_key, signature=version.signature,
                    expected_version=pinned, fields=fields):
        return None
    blob = next(w.blob for w in version.wraps if (w.recipient_kind, w.recipient_key_id) == (reader_kind, reader_id))
    info = kw.dek_wrap_binding(vault.tenant.id, secret.id, number, reader_kind, reader_id, key_version)
    data_key = unhex(cpp.call("unwrap", private_key=private_key, info=info, wrap=blob))
    aad = kw.payload_aad(vault.tenant.id, secret.id, number)
    return unhex(cpp.call("open_aead", key=data_key, aad=aad, blob=version.ciphertext))


def test_cpp_reads_every_writer_kind(cpp, vault):
    agent = vault.enrol_agent()
    target = vault.add_target("example.com")
    identity, method = vault.add_method(target, "me", "ssh-key")
    context = context_of(target, identity, method)
    created_target, created_signer = vault.created_target(vault.capability(agent), "made.example")
    c_identity, c_method = vault.add_method(created_target, "bot", "config-file")
    writes = [
        (context, method.secrets["ssh-key"], vault.grant(agent, target.id)),
        (context, method.secrets["passphrase"], vault.writer_key(agent)),
        (context, method.secrets["ssh-key"], OwnerSigner(vault.tenant, 1)),
        (context_of(created_target, c_identity, c_method), c_method.secrets["config-file"], created_signer),
    ]
    active = vault.tenant.active
    for ctx, secret, signer in writes:
        value = os.urandom(50)
        version = vault.write(ctx, secret, value, signer, principals=[agent])
        assert cpp_open(cpp, vault, ctx, secret, version.number, "principal", agent.id, 1, agent.private_key,
                        vault.pin()) == value
        assert cpp_open(cpp, vault, ctx, secret, version.number, "tenant_key", vault.tenant.id, active.version,
                        active.private_key, vault.pin()) == value
        version.ciphertext = version.ciphertext[:-1] + bytes([version.ciphertext[-1] ^ 1])
        assert cpp_open(cpp, vault, ctx, secret, version.number, "principal", agent.id, 1, agent.private_key,
                        vault.pin()) is None


def test_cpp_follows_signing_links(cpp, vault):
    tenant = vault.tenant
    for _ in range(3):
        tenant.rotate()
    trusted = tenant.versions[1].signing_public_key
    for v in range(2, 5):
        cur = tenant.versions[v]
        assert cpp.call("verify_signing_link", link=cur.link, tenant_id=tenant.id, previous_version=v - 1,
                        previous_signing_public_key=trusted, version=v, signing_public_key=cur.signing_public_key,
                        tenant_public_key=cur.public_key) is True
        trusted = cur.signing_public_key
    skipped = tenant.versions[4]
    assert cpp.call("verify_signing_link", link=skipped.link, tenant_id=tenant.id, previous_version=2,
                    previous_signing_public_key=tenant.versions[2].signing_public_key, version=4,
                    signing_public_key=skipped.signing_public_key, tenant_public_key=skipped.public_key) is False


def test_version_written_by_cpp_opens_in_the_model(cpp, vault):
    agent = vault.enrol_agent()
    target = vault.add_target("example.com")
    identity, method = vault.add_method(target, "me", "api-key")
    context = context_of(target, identity, method)
    secret = method.secrets["api-key"]
    signer = vault.writer_key(agent)
    seed = unhex(cpp.call("open_agent_writer_key", agent_private_key=agent.private_key,
                          signing_public_key=vault.tenant.active.signing_public_key, certificate=signer.certificate,
                          seed_wrap=signer.seed_wrap, tenant_id=vault.tenant.id, agent_id=agent.id,
                          tenant_key_version=vault.tenant.active.version))
    number, value, data_key = 1, b"sk-live-123", os.urandom(32)
    ciphertext = unhex(cpp.call("seal_aead", key=data_key, aad=kw.payload_aad(vault.tenant.id, secret.id, number),
                                plaintext=value))
    wraps = []
    for kind, key_id, key_version, public in [("tenant_key", vault.tenant.id, 1, vault.tenant.active.public_key),
                                              ("principal", agent.id, 1, agent.public_key)]:
        info = kw.dek_wrap_binding(vault.tenant.id, secret.id, number, kind, key_id, key_version)
        wraps.append(Wrapped(kind, key_id, key_version, unhex(cpp.call("wrap", public_key=public, info=info,
                                                                       secret=data_key))))
    fields = AgentVersionFields.of(vault.tenant.id, secret.id, secret.type, number, ciphertext, context)
    signature = unhex(cpp.call("sign_agent_writer_version", seed=seed, certificate=signer.certificate, fields=fields))
    secret.versions.append(SecretVersion(number, ciphertext, wraps, signature))
    assert vault.open(context, secret, number, agent, vault.pin()) == value
    assert vault.open(context, secret, number, vault.tenant.active, vault.pin()) == value
