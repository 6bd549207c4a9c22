"""The whole seal of one Secret version (sealAgentSecretVersion), checked by the service double's write verifier:
the double issues the writer credentials and the coverage, the C++ writer answers the create body, and the
verifier opens the Tenant key's wrap, decrypts, verifies the signature against the credential it issued and
looks at who got a wrap. Also the ids a write mints, read back with Python's own base32."""

import base64
import json
import os

import pytest

from brevdouble.vault import Vault, now_millis
from localvault.writeverify import Coverage

from test_writer_seal import WriterTool

COVERAGE_ERROR = "The coverage or writer delegation does not verify under this machine's pinned Tenant key"
VALUE = b"correct horse battery staple"


@pytest.fixture(scope="module")
def tool():
    path = os.environ.get("WRITER_TOOL")
    if not path:
        pytest.fail("WRITER_TOOL is not set: run through ctest")
    t = WriterTool(path)
    yield t
    t.close()


class Field:
    """A password field of a Credential, this Agent, and the field's coverage for it."""

    def __init__(self, owner=False, created=False, method_type="password"):
        self.vault = Vault()
        self.agent = self.vault.enrol_agent()
        self.created = None
        if created:
            capability = self.vault.capability(self.agent)
            self.target, self.created = self.vault.created_target(capability, "Mine")
        else:
            self.target = self.vault.add_target("GitHub")
        self.identity, self.method = self.vault.add_method(self.target, "Work", method_type)
        self.owner = owner
        self.cov = Coverage(self.vault, self.agent, self.target, self.identity, self.method, owner=owner)
        self.pin_version = None

    def request(self, value=VALUE, secret_type="password", secret_id=None, version=1) -> dict:
        active = self.vault.tenant.active
        pin = self.vault.tenant.versions[self.pin_version or active.version]
        who = {"tenant_id": self.vault.tenant.id, "agent_id": self.agent.id,
               "private_key": self.agent.private_key.hex(),
               "pin": {"tenant_id": self.vault.tenant.id, "key_version": self.pin_version or active.version,
                       "public_key": pin.signing_public_key.hex()}, "owner": None}
        if self.owner:
            who["owner"] = {"version": active.version, "private_key": active.private_key.hex(),
                            "public_key": active.public_key.hex()}
        return {"op": "seal_version", "coverage": json.dumps(self.cov.json()), "who": who,
                "auth_method_id": self.method.id, "now_millis": now_millis(),
                "secret_id": self.method.secrets[secret_type].id if secret_id is None else secret_id,
                "secret_type": secret_type, "version": version, "value": value.hex()}


def sealed(tool, field: Field, **kw) -> dict:
    answer = tool.seal(field.request(**kw))
    assert "error" not in answer, answer
    return answer["body"]


@pytest.mark.parametrize("signer", ["writer_key", "delegated", "created", "owner"])
def test_each_signer_seals_what_the_double_opens_and_verifies(tool, signer):
    f = Field(owner=signer == "owner", created=signer == "created")
    if signer == "writer_key":
        f.cov.add_writer_key()
        f.cov.add_writer_grant()
    elif signer == "delegated":
        f.cov.add_writer_grant()
    elif signer == "created":
        f.cov.add_created_grant(f.created)
    secret_id = f.method.secrets["password"].id
    body = sealed(tool, f, version=3)
    assert set(body) == {"type", "secret_id", "ciphertext", "wraps", "signature"}
    assert (body["type"], body["secret_id"]) == ("password", secret_id)
    got = f.cov.verify(body, secret_id, 3, "password", expected=VALUE)
    assert got.signer == signer
    tenant = ("tenant_key", f.vault.tenant.id, f.vault.tenant.active.version)
    own = ("principal", f.agent.id, 1)
    assert got.recipients == ({tenant} if signer == "owner" else {tenant, own})


def test_wraps_reach_vouched_principals_only(tool):
    f = Field()
    f.cov.add_writer_key()
    attested, granted, stranger = f.vault.enrol_agent(), f.vault.enrol_agent(), f.vault.enrol_agent()
    f.cov.add_attested(attested)
    f.cov.add_granted(granted)
    f.cov.add_stranger(stranger)
    body = sealed(tool, f)
    got = f.cov.verify(body, f.method.secrets["password"].id, 1, "password", expected=VALUE)
    assert {r[1] for r in got.recipients} == {f.vault.tenant.id, f.agent.id, attested.id, granted.id}


def test_an_empty_value_is_sealed_as_nonce_and_tag(tool):
    f = Field(method_type="ssh-key")
    f.cov.add_writer_key()
    secret_id = f.method.secrets["passphrase"].id
    body = sealed(tool, f, value=b"", secret_type="passphrase")
    assert len(base64.b64decode(body["ciphertext"])) == 28
    assert f.cov.verify(body, secret_id, 1, "passphrase", expected=b"").plaintext == b""


def test_an_empty_secret_id_is_minted(tool):
    f = Field()
    f.cov.add_writer_key()
    body = sealed(tool, f, secret_id="")
    assert body["secret_id"].startswith("sec_") and len(body["secret_id"]) == 36
    f.cov.verify(body, body["secret_id"], 1, "password", expected=VALUE)


@pytest.mark.parametrize("signer, given, has_id", [
    ("writer_key", True, True), ("writer_key", False, False), ("owner", True, False)])
def test_totp_travels_as_text_with_its_id_only_for_a_scoped_signer(tool, signer, given, has_id):
    f = Field(owner=signer == "owner", method_type="password+totp")
    if signer == "writer_key":
        f.cov.add_writer_key()
    secret_id = f.method.secrets["totp"].id
    body = sealed(tool, f, value=b"JBSWY3DPEHPK3PXP", secret_type="totp", secret_id=secret_id if given else "")
    assert body["value"] == "JBSWY3DPEHPK3PXP"
    assert ("secret_id" in body) == has_id and body.get("secret_id", secret_id) == secret_id
    f.cov.verify(body, secret_id, 1, "totp", expected=b"JBSWY3DPEHPK3PXP")


@pytest.mark.parametrize("fault", [
    "no writer credential", "totp without writer credential", "another tenant", "pin version 0",
    "pin version above 2^32-1", "second tenant_key", "tenant_key of another version", "principal twice",
    "principal of key version 2", "writer not a recipient"])
def test_refusals_seal_nothing(tool, fault):
    f = Field(method_type="password+totp")
    if fault not in ("no writer credential", "totp without writer credential"):
        f.cov.add_writer_key()
    doc = f.cov.doc
    request_kw = {}
    if fault == "totp without writer credential":
        request_kw = {"value": b"JBSWY3DPEHPK3PXP", "secret_type": "totp"}
    elif fault == "another tenant":
        doc["tenant_id"] = Vault().tenant.id
    elif fault == "second tenant_key":
        doc["recipients"].append(dict(doc["recipients"][0]))
    elif fault == "tenant_key of another version":
        doc["recipients"][0]["key_version"] = 2
    elif fault == "principal twice":
        doc["recipients"].append(dict(doc["recipients"][1]))
    elif fault == "principal of key version 2":
        other = f.vault.enrol_agent()
        f.cov.add_attested(other)
        doc["recipients"][-1]["key_version"] = 2
    elif fault == "writer not a recipient":
        del doc["recipients"][1]
    request = f.request(**request_kw)
    if fault == "pin version 0":
        request["who"]["pin"]["key_version"] = 0
    elif fault == "pin version above 2^32-1":
        request["who"]["pin"]["key_version"] = 2 ** 32
    answer = tool.seal(request)
    assert answer == {"error": COVERAGE_ERROR}


def test_minted_ids_read_back_with_pythons_base32(tool):
    seen = set()
    for _ in range(8):
        ids = tool.seal({"op": "mint"})
        for kind, value in ids.items():
            prefix, _, body = value.partition("_")
            assert prefix == kind and len(body) == 32 and body == body.lower()
            raw = base64.b32decode(body.upper())
            assert len(raw) == 20
            assert base64.b32encode(raw).decode().rstrip("=").lower() == body
            seen.add(value)
    assert len(seen) == 32


def test_the_link_target_is_the_highest_version_the_writer_credentials_name(tool):
    f = Field()
    f.vault.tenant.rotate()
    f.vault.tenant.rotate()
    f.cov.add_writer_grant()                # issued under version 3
    grant = f.cov.doc["writer_grants"][0]
    f.cov.doc["writer_grants"].insert(0, dict(grant, attestation="not base64!"))
    ask = {"op": "link_target", "coverage": json.dumps(f.cov.json())}
    assert tool.seal(dict(ask, pin_version=2))["target"] == 3
    assert tool.seal(dict(ask, pin_version=4))["target"] == 4
    f.cov.doc["writer_grants"] = []
    assert tool.seal(dict(ask, coverage=json.dumps(f.cov.json()), pin_version=1))["target"] == 1
    writer = f.vault.writer_key(f.agent, version=2)
    f.cov.doc["writer_key"] = {"certificate": base64.b64encode(writer.certificate).decode(),
                               "seed_wrap": base64.b64encode(writer.seed_wrap).decode()}
    assert tool.seal(dict(ask, coverage=json.dumps(f.cov.json()), pin_version=1))["target"] == 2
