"""A small vault model on top of the formats: one Tenant with its key versions and signing links, Agents with
their keys and writer credentials, and Credentials whose Secret versions are sealed and signed by each writer kind.

It plays both the service (which stores what it is given) and the owner side (which holds the Tenant key and
issues certificates), so tests can make every byte string the client meets and check every one it sends.
"""

import os
import time
from dataclasses import dataclass, field

from . import created as cr
from . import primitives as p
from .agentsig import AgentVersionFields, sign_agent_version
from .backupcode import new_backup_code
from .certs import AgentWriteContext, GrantAttestation, issue_grant_attestation, parse_grant_attestation, seed_wrap_info
from .encoding import new_id
from .errors import E2EEError
from .keyattest import AgentKeyAttestation, issue_agent_key_attestation
from .keywrap import dek_wrap_binding, generate_key_pair, open_aead, payload_aad, seal_aead, unwrap, wrap
from .tenantkey import KeySet, make_signing_link, seal_key_set
from .writerkey import (AgentWriterCertificate, issue_agent_writer_certificate, sign_agent_writer_version,
                        wrap_agent_writer_seed)
from .writersig import WriterVersionFields, sign_secret_version, verify_writer_version

METHOD_TYPES = {
    "password": ("password",),
    "password+totp": ("password", "totp"),
    "api-key": ("api-key",),
    "ssh-key": ("passphrase", "ssh-key"),
    "pgp-key": ("passphrase", "pgp-key"),
    "config-file": ("config-file",),
}


def now_millis() -> int:
    return int(time.time() * 1000)


@dataclass
class TenantKeyVersion:
    version: int
    private_key: bytes
    public_key: bytes
    signing_public_key: bytes
    key_set: KeySet
    link: bytes = b""  # by the signing key of the previous version; empty for version 1 and after a reset


@dataclass
class Principal:
    """An Agent or a human: an id and an X25519 key pair (key version 1)."""
    id: str
    private_key: bytes
    public_key: bytes

    @classmethod
    def new(cls, kind: str = "agt") -> "Principal":
        sk, pk = generate_key_pair()
        return cls(new_id(kind), sk, pk)


@dataclass
class Tenant:
    id: str
    owner: Principal
    versions: dict = field(default_factory=dict)
    backup_entropy: bytes = b""
    backup_code: str = ""

    @classmethod
    def new(cls, owner: Principal = None) -> "Tenant":
        tenant = cls(new_id("tnt"), owner or Principal.new())
        tenant.backup_code, tenant.backup_entropy = new_backup_code()
        tenant._add_version(1, "first")
        return tenant

    @property
    def active(self) -> TenantKeyVersion:
        return self.versions[max(self.versions)]

    def _add_version(self, version: int, kind: str) -> TenantKeyVersion:
        key_set, private_key = seal_key_set(self.owner.private_key, self.id, self.owner.id, version, kind,
                                            self.backup_entropy)
        entry = TenantKeyVersion(version, private_key, key_set.public_key, key_set.signing_public_key, key_set)
        if kind == "re-key":
            previous = self.versions[version - 1]
            entry.link = make_signing_link(previous.private_key, self.id, version - 1, version,
                                           entry.signing_public_key, entry.public_key)
        self.versions[version] = entry
        return entry

    def rotate(self, kind: str = "re-key") -> TenantKeyVersion:
        """A new Tenant key version; a re-key is linked from the previous signing key, a reset is not."""
        return self._add_version(max(self.versions) + 1, kind)

    def tenant_recipient(self, version: int = None) -> "Recipient":
        v = self.versions[version or max(self.versions)]
        return Recipient("tenant_key", self.id, v.version, v.public_key)


@dataclass
class Recipient:
    kind: str
    key_id: str
    key_version: int
    public_key: bytes

    @classmethod
    def principal(cls, who: Principal) -> "Recipient":
        return cls("principal", who.id, 1, who.public_key)


@dataclass
class Wrapped:
    recipient_kind: str
    recipient_key_id: str
    recipient_key_version: int
    blob: bytes


@dataclass
class SecretVersion:
    number: int
    ciphertext: bytes
    wraps: list
    signature: bytes
    empty: bool = False   # what the service is told with a key's passphrase: the sealed value is empty


@dataclass
class Secret:
    id: str
    type: str
    versions: list = field(default_factory=list)

    def next_version(self) -> int:
        return len(self.versions) + 1

    def version(self, number: int) -> "SecretVersion | None":
        """The sealed version of that number, or None (numbers may skip one a rotation discarded)."""
        return next((v for v in self.versions if v.number == number), None)


@dataclass
class AuthMethod:
    id: str
    method_type: str
    secrets: dict  # Secret type -> Secret


@dataclass
class Identity:
    id: str
    name: str
    methods: dict = field(default_factory=dict)


@dataclass
class Target:
    id: str
    name: str
    identities: dict = field(default_factory=dict)


# Writer credentials, each able to sign a sealed version.

@dataclass
class OwnerSigner:
    tenant: Tenant
    version: int

    def sign(self, tenant_id, secret_id, secret_type, version, ciphertext, context):
        key = self.tenant.versions[self.version].private_key
        return sign_secret_version(key, self.version, "write", tenant_id, secret_id, version, secret_type,
                                   ciphertext)


@dataclass
class GrantSigner:
    attestation: bytes
    seed: bytes
    seed_wrap: bytes
    grant: GrantAttestation

    def sign(self, tenant_id, secret_id, secret_type, version, ciphertext, context):
        fields = AgentVersionFields.of(tenant_id, secret_id, secret_type, version, ciphertext, context)
        return sign_agent_version(self.seed, self.attestation, fields)


@dataclass
class WriterKeySigner:
    certificate: bytes
    seed: bytes
    seed_wrap: bytes

    def sign(self, tenant_id, secret_id, secret_type, version, ciphertext, context):
        fields = AgentVersionFields.of(tenant_id, secret_id, secret_type, version, ciphertext, context)
        return sign_agent_writer_version(self.seed, self.certificate, fields)


@dataclass
class CreatedSigner:
    certificate: bytes
    assignment: bytes
    seed: bytes
    seed_wrap: bytes
    grant: cr.CreatedGrant

    def sign(self, tenant_id, secret_id, secret_type, version, ciphertext, context):
        fields = AgentVersionFields.of(tenant_id, secret_id, secret_type, version, ciphertext, context)
        return cr.sign_created_version(self.seed, self.certificate, self.assignment, fields)


@dataclass
class Capability:
    certificate: bytes
    seed: bytes
    record: cr.CreateCapability


class Vault:
    def __init__(self, owner: Principal = None):
        self.tenant = Tenant.new(owner)
        self.agents = {}
        self.targets = {}

    # Principals and what the owner side issues for them.

    def enrol_agent(self) -> Principal:
        agent = Principal.new("agt")
        self.agents[agent.id] = agent
        return agent

    def key_attestation(self, agent: Principal, version: int = None) -> bytes:
        v = self.tenant.versions[version or max(self.tenant.versions)]
        record = AgentKeyAttestation(self.tenant.id, v.version, v.public_key, agent.id, 1, agent.public_key)
        return issue_agent_key_attestation(v.private_key, record)

    def grant(self, agent: Principal, target_id: str, access: str = "write", identity_id: str = "",
              expires_at_millis: int = 0, version: int = None) -> GrantSigner:
        v = self.tenant.versions[version or max(self.tenant.versions)]
        record = GrantAttestation(self.tenant.id, v.version, v.public_key, new_id("grant"), agent.id, 1,
                                  agent.public_key, target_id, identity_id, access, expires_at_millis)
        attestation, seed = issue_grant_attestation(v.private_key, record)
        seed_wrap = wrap(agent.public_key, seed_wrap_info(attestation), seed) if seed else b""
        return GrantSigner(attestation, seed, seed_wrap, parse_grant_attestation(attestation))

    def writer_key(self, agent: Principal, version: int = None) -> WriterKeySigner:
        v = self.tenant.versions[version or max(self.tenant.versions)]
        seed = os.urandom(32)
        record = AgentWriterCertificate(self.tenant.id, v.version, v.public_key, agent.id, 1, agent.public_key,
                                        p.ed25519_public(seed))
        certificate = issue_agent_writer_certificate(v.private_key, record)
        return WriterKeySigner(certificate, seed, wrap_agent_writer_seed(seed, certificate, agent.public_key))

    def capability(self, agent: Principal, mode: str = "supervised", expires_at_millis: int = 0,
                   version: int = None) -> Capability:
        v = self.tenant.versions[version or max(self.tenant.versions)]
        seed = os.urandom(32)
        record = cr.CreateCapability(self.tenant.id, v.version, v.public_key, new_id("cap"), agent.id, 1,
                                     agent.public_key, mode, expires_at_millis, p.ed25519_public(seed))
        return Capability(cr.issue_create_capability(v.private_key, record), seed, record)

    def created_target(self, capability: Capability, name: str, expires_at_millis: int = 0) -> tuple:
        """(Target, CreatedSigner): a Target whose id derives from the capability, with its created Grant."""
        target_seed = os.urandom(32)
        grant = cr.new_created_grant(capability.certificate, capability.record, p.ed25519_public(target_seed),
                                     expires_at_millis=expires_at_millis)
        assignment = cr.issue_created_grant(capability.seed, grant)
        seed_wrap = cr.wrap_created_target_seed(target_seed, assignment, capability.record.agent_public_key)
        target = Target(grant.target_id, name)
        self.targets[target.id] = target
        return target, CreatedSigner(capability.certificate, assignment, target_seed, seed_wrap, grant)

    # The vault graph.

    def add_target(self, name: str) -> Target:
        target = Target(new_id("tgt"), name)
        self.targets[target.id] = target
        return target

    def add_method(self, target: Target, login: str, method_type: str) -> tuple:
        """(Identity, AuthMethod) with one new Secret per Secret type of the method type."""
        identity = next((i for i in target.identities.values() if i.name == login), None)
        if identity is None:
            identity = Identity(new_id("idn"), login)
            target.identities[identity.id] = identity
        method = AuthMethod(new_id("am"), method_type,
                            {t: Secret(new_id("sec"), t) for t in METHOD_TYPES[method_type]})
        identity.methods[method.id] = method
        return identity, method

    # Versions.

    def write(self, context: AgentWriteContext, secret: Secret, plaintext: bytes, signer,
              principals=(), tenant_version: int = None, number: int = None) -> SecretVersion:
        """Seal a new version (the next one unless number is given) for the Tenant key and the given principals
        and sign it with the writer."""
        number = number or secret.next_version()
        data_key = os.urandom(32)
        ciphertext = seal_aead(data_key, payload_aad(self.tenant.id, secret.id, number), plaintext)
        wraps = []
        for r in [self.tenant.tenant_recipient(tenant_version)] + [Recipient.principal(x) for x in principals]:
            info = dek_wrap_binding(self.tenant.id, secret.id, number, r.kind, r.key_id, r.key_version)
            wraps.append(Wrapped(r.kind, r.key_id, r.key_version, wrap(r.public_key, info, data_key)))
        signature = signer.sign(self.tenant.id, secret.id, secret.type, number, ciphertext, context)
        version = SecretVersion(number, ciphertext, wraps, signature, empty=plaintext == b"")
        secret.versions.append(version)
        return version

    def open(self, context: AgentWriteContext, secret: Secret, number: int, reader, pin: tuple) -> bytes:
        """A reader's view: verify the writer signature under the pinned (signing key, version), unwrap the data
        key with the reader's own key (a Principal, or a TenantKeyVersion) and open the payload."""
        version = secret.version(number)
        signing_key, pinned_version = pin
        fields = WriterVersionFields(self.tenant.id, secret.id, number, secret.type, version.ciphertext, context)
        if not verify_writer_version(signing_key, version.signature, pinned_version, fields):
            raise E2EEError("writer signature does not verify under the pin")
        if isinstance(reader, TenantKeyVersion):
            kind, key_id, key_version, private_key = "tenant_key", self.tenant.id, reader.version, reader.private_key
        else:
            kind, key_id, key_version, private_key = "principal", reader.id, 1, reader.private_key
        blob = next(w.blob for w in version.wraps
                    if (w.recipient_kind, w.recipient_key_id, w.recipient_key_version) == (kind, key_id, key_version))
        info = dek_wrap_binding(self.tenant.id, secret.id, number, kind, key_id, key_version)
        data_key = unwrap(private_key, info, blob)
        return open_aead(data_key, payload_aad(self.tenant.id, secret.id, number), version.ciphertext)

    def pin(self, version: int = None) -> tuple:
        v = self.tenant.versions[version or max(self.tenant.versions)]
        return v.signing_public_key, v.version


def context_of(target: Target, identity: Identity, method: AuthMethod) -> AgentWriteContext:
    return AgentWriteContext(target.id, identity.id, method.id)
