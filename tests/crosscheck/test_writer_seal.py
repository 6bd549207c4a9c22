"""The writer's signer choice and sealing, checked by the service double: the double issues the writer
credentials (writer keys, Grants, Create capabilities, Agent key attestations) and the write coverage; the C++
writer chooses the signer, keeps the recipients it can vouch for, seals and signs; the double opens the Tenant
key's wrap with the Tenant private key, decrypts under the payload's associated data, verifies the signature
under the pinned signing key and looks at who got a wrap."""

import base64
import json
import os
import subprocess

import pytest

from brevdouble.encoding import new_id
from brevdouble.keywrap import dek_wrap_binding, open_aead, payload_aad, unwrap
from brevdouble.vault import Principal, Recipient, Vault, context_of, now_millis
from brevdouble.writersig import WriterVersionFields, verify_writer_version

VALUE = b"correct horse battery staple"


class WriterTool:
    def __init__(self, path: str):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def seal(self, request: dict) -> dict:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert "bad_request" not in answer, answer
        return answer

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait() == 0


@pytest.fixture(scope="module")
def tool():
    path = os.environ.get("WRITER_TOOL")
    if not path:
        pytest.fail("WRITER_TOOL is not set: run through ctest")
    t = WriterTool(path)
    yield t
    t.close()


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


class Scene:
    """A vault with this Agent, a password field on a Credential, and the field's coverage."""

    def __init__(self, target=None):
        self.vault = Vault()
        self.agent = self.vault.enrol_agent()
        self.target = target or self.vault.add_target("GitHub")
        self.identity, self.method = self.vault.add_method(self.target, "Work", "password")
        self.secret = self.method.secrets["password"]
        self.context = context_of(self.target, self.identity, self.method)
        self.coverage = {
            "secrets": [], "tenant_id": self.vault.tenant.id, "target_id": self.target.id,
            "identity_id": self.identity.id, "grants": [], "writer_grants": [], "created_writer_grants": [],
            "recipients": [self.entry(self.vault.tenant.tenant_recipient()), self.entry(Recipient.principal(self.agent))],
        }
        self.owner = None

    @staticmethod
    def entry(r: Recipient, attestation: bytes = None) -> dict:
        e = {"kind": r.kind, "key_id": r.key_id, "key_version": r.key_version, "public_key": b64(r.public_key)}
        if attestation is not None:
            e["key_attestation"] = b64(attestation)
        return e

    def add_writer_key(self, agent=None):
        signer = self.vault.writer_key(agent or self.agent)
        self.coverage["writer_key"] = {"certificate": b64(signer.certificate), "seed_wrap": b64(signer.seed_wrap)}
        return signer

    def add_writer_grant(self, expires_at_millis=0, target_id=None):
        g = self.vault.grant(self.agent, target_id or self.target.id, expires_at_millis=expires_at_millis)
        self.coverage["writer_grants"].append({"grant_id": g.grant.grant_id, "attestation": b64(g.attestation),
                                               "signing_seed_wrap": b64(g.seed_wrap)})
        return g

    def add_created_grant(self, signer):
        self.coverage["created_writer_grants"].append({
            "grant_id": signer.grant.grant_id, "certificate": b64(signer.certificate),
            "assignment": b64(signer.assignment), "target_seed_wrap": b64(signer.seed_wrap)})

    def request(self, version=1) -> dict:
        active = self.vault.tenant.active
        who = {"tenant_id": self.vault.tenant.id, "agent_id": self.agent.id, "private_key": self.agent.private_key.hex(),
               "pin": {"tenant_id": self.vault.tenant.id, "key_version": active.version,
                       "public_key": active.signing_public_key.hex()},
               "owner": None}
        if self.owner:
            who["owner"] = {"version": active.version, "private_key": active.private_key.hex(),
                            "public_key": active.public_key.hex()}
        return {"coverage": json.dumps(self.coverage), "who": who, "target_id": self.target.id,
                "identity_id": self.identity.id, "auth_method_id": self.method.id, "now_millis": now_millis(),
                "secret_id": self.secret.id, "secret_type": "password", "version": version, "value": VALUE.hex()}

    def check(self, answer: dict, signer: str, recipients: set, version=1):
        """The double's view of what the writer sent."""
        assert answer.get("error") is None, answer
        assert answer["signer"] == signer
        assert answer["seed_zero_after_close"] is True
        ciphertext = bytes.fromhex(answer["ciphertext"])
        wraps = {(w["kind"], w["key_id"], w["key_version"]): bytes.fromhex(w["blob"]) for w in answer["wraps"]}
        assert {k[1] for k in wraps} == recipients
        tenant = self.vault.tenant
        key = ("tenant_key", tenant.id, tenant.active.version)
        info = dek_wrap_binding(tenant.id, self.secret.id, version, *key)
        data_key = unwrap(tenant.active.private_key, info, wraps[key])
        assert open_aead(data_key, payload_aad(tenant.id, self.secret.id, version), ciphertext) == VALUE
        own = ("principal", self.agent.id, 1)
        if own in wraps:
            info = dek_wrap_binding(tenant.id, self.secret.id, version, *own)
            assert unwrap(self.agent.private_key, info, wraps[own]) == data_key
        fields = WriterVersionFields(tenant.id, self.secret.id, version, "password", ciphertext, self.context)
        signing_key, pinned = self.vault.pin()
        assert verify_writer_version(signing_key, bytes.fromhex(answer["signature"]), pinned, fields)


def test_writer_key_signs_and_the_tenant_opens(tool):
    s = Scene()
    s.add_writer_key()
    s.add_writer_grant()
    s.check(tool.seal(s.request()), "writer_key", {s.vault.tenant.id, s.agent.id})


def test_a_writer_key_of_another_agent_gives_way_to_a_writer_grant(tool):
    s = Scene()
    s.add_writer_key(agent=s.vault.enrol_agent())
    s.add_writer_grant()
    s.check(tool.seal(s.request(version=7)), "delegated", {s.vault.tenant.id, s.agent.id}, version=7)


def test_the_first_grant_that_opens_wins(tool):
    s = Scene()
    s.add_writer_grant(expires_at_millis=now_millis() - 1000)
    second = s.add_writer_grant()
    answer = tool.seal(s.request())
    s.check(answer, "delegated", {s.vault.tenant.id, s.agent.id})
    assert second.attestation.hex() in answer["signature"]
    s.coverage["writer_grants"][0]["attestation"] = "not base64!"
    s.check(tool.seal(s.request()), "delegated", {s.vault.tenant.id, s.agent.id})


def test_a_grant_on_another_credential_does_not_sign(tool):
    s = Scene()
    s.add_writer_grant(target_id=new_id("tgt"))
    assert tool.seal(s.request())["error"] == "no_signer"


def test_created_grant_signs_on_its_own_credential_only(tool):
    vault_scene = Scene()
    capability = vault_scene.vault.capability(vault_scene.agent)
    created_target, created = vault_scene.vault.created_target(capability, "Mine")
    other_target, other = vault_scene.vault.created_target(capability, "Other")
    s = Scene.__new__(Scene)
    s.__dict__.update(vault_scene.__dict__)
    s.target = created_target
    s.identity, s.method = s.vault.add_method(created_target, "Work", "password")
    s.secret = s.method.secrets["password"]
    s.context = context_of(s.target, s.identity, s.method)
    s.coverage["target_id"], s.coverage["identity_id"] = s.target.id, s.identity.id
    s.add_created_grant(other)
    assert tool.seal(s.request())["error"] == "no_signer"
    s.add_created_grant(created)
    s.check(tool.seal(s.request()), "created", {s.vault.tenant.id, s.agent.id})


def test_owner_signs_with_the_tenant_key_and_needs_no_wrap_of_its_own(tool):
    s = Scene()
    s.add_writer_key()
    s.owner = True
    s.coverage["recipients"] = [s.entry(s.vault.tenant.tenant_recipient())]
    answer = tool.seal(s.request())
    assert answer["scoped"] is False
    s.check(answer, "owner", {s.vault.tenant.id})


def test_a_scoped_signer_must_be_among_the_recipients(tool):
    s = Scene()
    s.add_writer_key()
    s.coverage["recipients"] = [s.entry(s.vault.tenant.tenant_recipient())]
    assert tool.seal(s.request())["error"] == "writer_not_a_recipient"


def test_no_writer_credential_signs_nothing(tool):
    s = Scene()
    assert tool.seal(s.request())["error"] == "no_signer"


def test_recipients_the_double_vouches_for(tool):
    s = Scene()
    s.add_writer_key()
    attested = s.vault.enrol_agent()
    granted = s.vault.enrol_agent()
    stranger = s.vault.enrol_agent()
    human = Principal.new("usr")
    grant = s.vault.grant(granted, s.target.id, access="read", identity_id=s.identity.id)
    s.coverage["grants"].append({
        "id": grant.grant.grant_id, "agent_id": granted.id, "target_id": s.target.id,
        "identity_id": s.identity.id, "access": "read", "expires_at": None, "attestation": b64(grant.attestation)})
    s.coverage["recipients"] += [
        s.entry(Recipient.principal(attested), s.vault.key_attestation(attested)),
        s.entry(Recipient.principal(granted)),
        s.entry(Recipient.principal(stranger)),
        s.entry(Recipient.principal(human)),
        s.entry(Recipient.principal(Principal.new("agt")), s.vault.key_attestation(stranger)),  # not its key
    ]
    s.check(tool.seal(s.request()), "writer_key", {s.vault.tenant.id, s.agent.id, attested.id, granted.id})


@pytest.mark.parametrize("change", [
    "duplicate", "tenant_version", "tenant_missing", "own_other_key", "principal_version", "unknown_kind"])
def test_recipient_lists_refused_whole(tool, change):
    s = Scene()
    s.add_writer_key()
    recipients = s.coverage["recipients"]
    other = Principal.new("usr")
    if change == "duplicate":
        e = s.entry(Recipient.principal(other))
        recipients += [e, dict(e, key_version=2)]
    elif change == "tenant_version":
        recipients[0]["key_version"] += 1
    elif change == "tenant_missing":
        del recipients[0]
    elif change == "own_other_key":
        recipients[1]["public_key"] = b64(other.public_key)
    elif change == "principal_version":
        recipients.append(dict(s.entry(Recipient.principal(other)), key_version=2))
    elif change == "unknown_kind":
        recipients.append(dict(s.entry(Recipient.principal(other)), kind="group"))
    answer = tool.seal(s.request())
    assert answer["error"] == "recipients_refused"
    assert answer["signer"] == "writer_key"
