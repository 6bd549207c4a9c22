"""The vault model: every writer kind seals and signs a version that a reader opens under its pin."""

import pytest

from brevdouble.errors import E2EEError
from brevdouble.tenantkey import verify_signing_link
from brevdouble.vault import OwnerSigner, Vault, context_of


@pytest.fixture()
def vault():
    return Vault()


def _method(vault, method_type="password"):
    target = vault.add_target("example.com")
    identity, method = vault.add_method(target, "me@example.com", method_type)
    return target, identity, method


def test_every_writer_kind_round_trips(vault):
    agent = vault.enrol_agent()
    target, identity, method = _method(vault)
    context = context_of(target, identity, method)
    secret = method.secrets["password"]
    created_target, created_signer = vault.created_target(vault.capability(agent), "new.example")
    c_identity, c_method = vault.add_method(created_target, "bot", "api-key")
    cases = [
        (2, context, secret, vault.grant(agent, target.id)),
        (4, context, secret, vault.writer_key(agent)),
        (1, context, secret, OwnerSigner(vault.tenant, 1)),
        (3, context_of(created_target, c_identity, c_method), c_method.secrets["api-key"], created_signer),
    ]
    for tag, ctx, sec, signer in cases:
        value = f"value {tag}".encode()
        version = vault.write(ctx, sec, value, signer, principals=[agent])
        assert version.signature[0] == tag
        assert vault.open(ctx, sec, version.number, agent, vault.pin()) == value
        assert vault.open(ctx, sec, version.number, vault.tenant.active, vault.pin()) == value


def test_reader_refuses_a_version_under_another_pin_or_place(vault):
    agent = vault.enrol_agent()
    target, identity, method = _method(vault)
    context = context_of(target, identity, method)
    secret = method.secrets["password"]
    vault.write(context, secret, b"v", vault.writer_key(agent), principals=[agent])
    old_pin = vault.pin()
    vault.tenant.rotate()
    with pytest.raises(E2EEError):
        vault.open(context, secret, 1, agent, vault.pin())
    assert vault.open(context, secret, 1, agent, old_pin) == b"v"
    other_target, other_identity, other_method = _method(vault)
    with pytest.raises(E2EEError):
        vault.open(context_of(other_target, identity, method), secret, 1, agent, old_pin)


def test_key_versions_are_linked(vault):
    tenant = vault.tenant
    second = tenant.rotate()
    third = tenant.rotate()
    reset = tenant.rotate("reset")
    for prev, cur in [(tenant.versions[1], second), (second, third)]:
        assert verify_signing_link(cur.link, tenant.id, prev.version, prev.signing_public_key, cur.version,
                                   cur.signing_public_key, cur.public_key)
    assert reset.link == b"" and reset.key_set.birth_record[1] == 2
