"""The write verifier against versions the vault model seals and signs itself, and the ways one can go wrong."""
import base64

import pytest

from brevdouble.keywrap import dek_wrap_binding, generate_key_pair, seal_aead, payload_aad, wrap
from brevdouble.vault import OwnerSigner, Principal, Recipient, Vault
from localvault.writeverify import Coverage, WriteVerifyError, verify_sealed_version

VALUE = b"correct horse"


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


class Field:
    def __init__(self, owner=False):
        self.vault = Vault()
        self.agent = self.vault.enrol_agent()
        self.target = self.vault.add_target("GitHub")
        self.identity, self.method = self.vault.add_method(self.target, "Work", "password")
        self.secret = self.method.secrets["password"]
        self.cov = Coverage(self.vault, self.agent, self.target, self.identity, self.method, owner=owner)

    def body(self, signer, principals=(), tenant_version=None, extra_wraps=()):
        """What a correct writer sends: the vault model seals and signs, the body carries it."""
        version = self.vault.write(self.cov.context, self.secret, VALUE, signer, principals=principals,
                                   tenant_version=tenant_version)
        wraps = [{"blob": b64(w.blob), "recipient_key_id": w.recipient_key_id,
                  "recipient_key_version": w.recipient_key_version, "recipient_kind": w.recipient_kind}
                 for w in version.wraps]
        return {"type": "password", "secret_id": self.secret.id, "ciphertext": b64(version.ciphertext),
                "signature": b64(version.signature), "wraps": wraps + list(extra_wraps)}, version.number

    def verify(self, body, number, **kw):
        return self.cov.verify(body, self.secret.id, number, "password", **kw)


def test_each_signer_kind_verifies():
    f = Field()
    got = f.verify(*f.body(f.cov.add_writer_key(), principals=[f.agent]), expected=VALUE)
    assert (got.plaintext, got.signer) == (VALUE, "writer_key")
    got = f.verify(*f.body(f.cov.add_writer_grant(), principals=[f.agent]))
    assert got.signer == "delegated"
    capability = f.vault.capability(f.agent)
    created_target, created = f.vault.created_target(capability, "Mine")
    g = Field()
    g.vault, g.agent = f.vault, f.agent
    g.target = created_target
    g.identity, g.method = g.vault.add_method(created_target, "Work", "password")
    g.secret = g.method.secrets["password"]
    g.cov = Coverage(g.vault, g.agent, g.target, g.identity, g.method)
    assert g.verify(*g.body(created, principals=[g.agent])).signer == "created"
    owner = Field(owner=True)
    got = owner.verify(*owner.body(OwnerSigner(owner.vault.tenant, 1)))
    assert got.signer == "owner" and got.recipients == {("tenant_key", owner.vault.tenant.id, 1)}


def test_vouched_principals_may_get_wraps_and_strangers_not():
    f = Field()
    signer = f.cov.add_writer_key()
    attested, granted, stranger = f.vault.enrol_agent(), f.vault.enrol_agent(), f.vault.enrol_agent()
    f.cov.add_attested(attested)
    f.cov.add_granted(granted)
    f.cov.add_stranger(stranger)
    got = f.verify(*f.body(signer, principals=[f.agent, attested, granted]))
    assert {r[1] for r in got.recipients} == {f.vault.tenant.id, f.agent.id, attested.id, granted.id}
    with pytest.raises(WriteVerifyError, match="unvouched principal"):
        f.verify(*f.body(signer, principals=[f.agent, stranger]))


@pytest.mark.parametrize("fault, message", [
    ("wrong value", "not the value written"),
    ("no own wrap", "own wrap is missing"),
    ("owner signature from an Agent", "only the Tenant's owner"),
    ("another Agent's writer key", "issued to another Agent"),
    ("flipped ciphertext", "does not verify"),
    ("second tenant wrap", "two wraps"),
    ("no tenant wrap", "one wrap to the Tenant key"),
    ("old tenant version", "one wrap to the Tenant key"),
    ("wrap of another data key", "another data key"),
    ("value in the clear", "no value in the clear"),
    ("principal key version 2", "key version 2"),
])
def test_faults_are_refused(fault, message):
    f = Field()
    signer = f.cov.add_writer_key()
    kw = {"expected": VALUE}
    if fault == "wrong value":
        body, n = f.body(signer, principals=[f.agent])
        kw["expected"] = b"other"
    elif fault == "no own wrap":
        body, n = f.body(signer)
    elif fault == "owner signature from an Agent":
        body, n = f.body(OwnerSigner(f.vault.tenant, 1), principals=[f.agent])
    elif fault == "another Agent's writer key":
        body, n = f.body(f.vault.writer_key(f.vault.enrol_agent()), principals=[f.agent])
    elif fault == "flipped ciphertext":
        body, n = f.body(signer, principals=[f.agent])
        raw = bytearray(base64.b64decode(body["ciphertext"]))
        raw[-1] ^= 1
        body["ciphertext"] = b64(bytes(raw))
    elif fault == "second tenant wrap":
        body, n = f.body(signer, principals=[f.agent])
        body["wraps"].append(dict(body["wraps"][0], recipient_key_version=2))
    elif fault == "no tenant wrap":
        body, n = f.body(signer, principals=[f.agent])
        body["wraps"] = body["wraps"][1:]
    elif fault == "old tenant version":
        f.vault.tenant.rotate()
        signer = f.vault.writer_key(f.agent, version=2)
        body, n = f.body(signer, principals=[f.agent], tenant_version=1)
    elif fault == "wrap of another data key":
        body, n = f.body(signer, principals=[f.agent])
        info = dek_wrap_binding(f.vault.tenant.id, f.secret.id, n, "principal", f.agent.id, 1)
        body["wraps"][1]["blob"] = b64(wrap(f.agent.public_key, info, bytes(32)))
    elif fault == "value in the clear":
        body, n = f.body(signer, principals=[f.agent])
        body["value"] = "correct horse"
    elif fault == "principal key version 2":
        body, n = f.body(signer, principals=[f.agent])
        body["wraps"][1]["recipient_key_version"] = 2
    with pytest.raises(WriteVerifyError, match=message):
        f.verify(body, n, **kw)


def test_totp_is_the_seed_as_text_and_nothing_sealed():
    f = Field()
    assert f.cov.verify({"type": "totp", "value": "JBSWY3DPEHPK3PXP"}, f.secret.id, 1, "totp",
                        expected=b"JBSWY3DPEHPK3PXP").plaintext == b"JBSWY3DPEHPK3PXP"
    with pytest.raises(WriteVerifyError):
        f.cov.verify({"type": "totp", "value": "x", "ciphertext": "AA=="}, f.secret.id, 1, "totp")
