"""The write verifier: what the service double checks on every sealed Secret version a client sends, before it
stores it. The write routes (secret set, staging, graph creation, key pairs) call it on each version of the
request body; the crosscheck suite calls it on what the C++ writer sealed.

A version must hold up as the person's vault would need it to:
  - exactly one wrap to the Tenant key, of the Tenant key version the writer signed under; opened with that
    version's private key it gives the data key, which opens the payload under its associated data
    ("<tenant>|<secret>|payload|v<version>"); the plaintext is the value the test wrote;
  - a writer signature that verifies under the Tenant signing key of its version, made with a credential the
    double issued to this writer: its writer certificate (tag 4), a Grant attestation (tag 2), a created Grant
    under its Create capability (tag 3), or the Tenant key itself (tag 1, only for the Tenant's owner);
  - wraps only for approved recipients: the writer's own (required when it signed with a scoped credential,
    and it must open to the same data key), and principals the coverage vouched for; none for any other.

A "totp" version is the seed as text in "value", without ciphertext, wraps or signature.

    cov = Coverage(lv.vault, agent, target, identity, method)    # the field's write coverage, as served
    cov.add_writer_key(); cov.add_attested(other_agent)
    ... serve cov.json() on GET /auth-methods/{am}/coverage ...
    got = cov.verify(body, secret_id, version, "password", expected=b"hunter2")   # raises WriteVerifyError
"""

from __future__ import annotations

import base64
import binascii
from dataclasses import dataclass, field

from brevdouble.agentsig import parse_agent_signature
from brevdouble.certs import AgentWriteContext
from brevdouble.created import parse_stored_created_signature
from brevdouble.errors import E2EEError
from brevdouble.keywrap import dek_wrap_binding, open_aead, payload_aad, unwrap
from brevdouble.vault import Principal, Recipient, Vault, context_of
from brevdouble.writerkey import parse_agent_writer_signature
from brevdouble.writersig import WriterVersionFields, read_writer_signature, verify_writer_version

SIGNER_KINDS = {1: "owner", 2: "delegated", 3: "created", 4: "writer_key"}


class WriteVerifyError(Exception):
    """A sealed version that does not hold up; the message says which check failed."""


@dataclass
class Verified:
    plaintext: bytes
    signer: str                                   # owner, writer_key, delegated, created; "" for totp
    recipients: set = field(default_factory=set)  # (kind, key id, key version) of every wrap


def _b64(text, what: str) -> bytes:
    if not isinstance(text, str):
        raise WriteVerifyError(f"{what} is missing")
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise WriteVerifyError(f"{what} is not standard base64") from None


def _writer_of(signature: bytes) -> tuple:
    """(signer kind, the Agent id the embedded credential names; None for the owner's signature)."""
    kind = SIGNER_KINDS.get(signature[:1][0] if signature else 0)
    try:
        if kind == "writer_key":
            return kind, parse_agent_writer_signature(signature).writer.agent_id
        if kind == "delegated":
            return kind, parse_agent_signature(signature).grant.agent_id
        if kind == "created":
            return kind, parse_stored_created_signature(signature).capability.agent_id
    except E2EEError:
        raise WriteVerifyError("the writer signature cannot be read") from None
    if kind == "owner":
        return kind, None
    raise WriteVerifyError("the writer signature is of no known kind")


def verify_sealed_version(vault: Vault, writer: Principal, body: dict, *, secret_id: str, version: int,
                          secret_type: str, context: AgentWriteContext, expected: bytes | None = None,
                          vouched=(), owner: bool = False) -> Verified:
    """Checks one sealed version of a create or stage body; returns what it holds or raises WriteVerifyError.
    vouched: ids of the principals the coverage vouched for (key attestation or Grant); owner: the writer owns
    the Tenant (the only writer that may sign with the Tenant key)."""
    if body.get("type", secret_type) != secret_type:
        raise WriteVerifyError(f"the body's type {body.get('type')!r} is not {secret_type!r}")
    if secret_type == "totp":
        if any(k in body for k in ("ciphertext", "wraps", "signature")) or not isinstance(body.get("value"), str):
            raise WriteVerifyError("a totp version is the seed as text, and nothing sealed")
        plaintext = body["value"].encode()
        if expected is not None and plaintext != expected:
            raise WriteVerifyError("the totp seed is not the value written")
        return Verified(plaintext, "")
    if "value" in body:
        raise WriteVerifyError("a sealed version carries no value in the clear")
    if body.get("secret_id", secret_id) != secret_id:
        raise WriteVerifyError("the body names another Secret")
    ciphertext = _b64(body.get("ciphertext"), "ciphertext")
    signature = _b64(body.get("signature"), "signature")
    kind, issuer = _check_signature(vault, writer, signature, secret_id, version, secret_type, ciphertext, context,
                                    owner)
    recipients, data_key = _check_wraps(vault, writer, body.get("wraps"), secret_id, version, issuer, kind, vouched)
    try:
        plaintext = open_aead(data_key, payload_aad(vault.tenant.id, secret_id, version), ciphertext)
    except E2EEError:
        raise WriteVerifyError("the payload does not open under its associated data") from None
    if expected is not None and plaintext != expected:
        raise WriteVerifyError("the payload is not the value written")
    return Verified(plaintext, kind, recipients)


def _check_signature(vault, writer, signature, secret_id, version, secret_type, ciphertext, context, owner):
    header = read_writer_signature(signature)
    if header is None:
        raise WriteVerifyError("the writer signature cannot be read")
    issuer = header[1]
    if issuer not in vault.tenant.versions:
        raise WriteVerifyError(f"the writer signature names Tenant key version {issuer}, which does not exist")
    kind, named = _writer_of(signature)
    if kind == "owner" and not owner:
        raise WriteVerifyError("only the Tenant's owner signs with the Tenant key")
    if kind != "owner" and named != writer.id:
        raise WriteVerifyError("the writer credential was issued to another Agent")
    fields = WriterVersionFields(vault.tenant.id, secret_id, version, secret_type, ciphertext, context)
    if not verify_writer_version(vault.tenant.versions[issuer].signing_public_key, signature, issuer, fields):
        raise WriteVerifyError(f"the {kind} signature does not verify under Tenant key version {issuer}")
    return kind, issuer


def _tenant_data_key(vault, wraps, secret_id, version, issuer) -> bytes:
    tenant = vault.tenant
    blob = next(_b64(w.get("blob"), "wrap") for w in wraps
                if (w.get("recipient_kind"), w.get("recipient_key_id")) == ("tenant_key", tenant.id))
    info = dek_wrap_binding(tenant.id, secret_id, version, "tenant_key", tenant.id, issuer)
    try:
        return unwrap(tenant.versions[issuer].private_key, info, blob)
    except E2EEError:
        raise WriteVerifyError("the Tenant key's wrap does not open") from None


def _check_wraps(vault, writer, wraps, secret_id, version, issuer, kind, vouched) -> tuple:
    """(the wraps' recipients, the data key the Tenant key's wrap holds)."""
    if not isinstance(wraps, list) or not wraps:
        raise WriteVerifyError("wraps are missing")
    seen = set()
    for w in wraps:
        key = (w.get("recipient_kind"), w.get("recipient_key_id"), w.get("recipient_key_version"))
        if key[:2] in {k[:2] for k in seen}:
            raise WriteVerifyError(f"two wraps for {key[0]} {key[1]}")
        seen.add(key)
    tenant = [k for k in seen if k[0] == "tenant_key"]
    if tenant != [("tenant_key", vault.tenant.id, issuer)]:
        raise WriteVerifyError(f"expected one wrap to the Tenant key of version {issuer}, got {sorted(tenant)}")
    data_key = _tenant_data_key(vault, wraps, secret_id, version, issuer)
    for w in wraps:
        rkind, rid, rversion = w["recipient_kind"], w["recipient_key_id"], w["recipient_key_version"]
        if rkind == "tenant_key":
            continue
        if rkind != "principal" or rversion != 1:
            raise WriteVerifyError(f"a wrap to {rkind} {rid} of key version {rversion}")
        if rid != writer.id and rid not in set(vouched):
            raise WriteVerifyError(f"a wrap for the unvouched principal {rid}")
        principal = writer if rid == writer.id else vault.agents.get(rid)
        # An Agent connected through a device flow made its key pair itself: the person never saw its private
        # key, so its wrap cannot be opened here (the Tenant key's wrap above was).
        if principal is not None and principal.private_key:
            info = dek_wrap_binding(vault.tenant.id, secret_id, version, "principal", rid, 1)
            try:
                opened = unwrap(principal.private_key, info, _b64(w.get("blob"), "wrap"))
            except E2EEError:
                raise WriteVerifyError(f"the wrap for {rid} does not open") from None
            if opened != data_key:
                raise WriteVerifyError(f"the wrap for {rid} holds another data key")
    if kind != "owner" and ("principal", writer.id, 1) not in seen:
        raise WriteVerifyError("a scoped writer's own wrap is missing")
    return seen, data_key


class Coverage:
    """The write coverage of one field for one writer, as the double serves it, and the verifier of what the
    writer seals under it."""

    def __init__(self, vault: Vault, writer: Principal, target, identity, method, owner: bool = False):
        self.vault, self.writer, self.owner = vault, writer, owner
        self.target, self.identity, self.method = target, identity, method
        self.context = context_of(target, identity, method)
        self.vouched: set = set()
        self.doc = {
            "secrets": [], "tenant_id": vault.tenant.id, "target_id": target.id, "identity_id": identity.id,
            "grants": [], "writer_grants": [], "created_writer_grants": [],
            "recipients": [self.entry(vault.tenant.tenant_recipient())],
        }
        if not owner:
            self.doc["recipients"].append(self.entry(Recipient.principal(writer)))

    @staticmethod
    def entry(r: Recipient, attestation: bytes | None = None) -> dict:
        e = {"kind": r.kind, "key_id": r.key_id, "key_version": r.key_version,
             "public_key": base64.b64encode(r.public_key).decode()}
        if attestation is not None:
            e["key_attestation"] = base64.b64encode(attestation).decode()
        return e

    def json(self) -> dict:
        return self.doc

    # Writer credentials the double issues to the writer.

    def add_writer_key(self):
        signer = self.vault.writer_key(self.writer)
        self.doc["writer_key"] = {"certificate": _s(signer.certificate), "seed_wrap": _s(signer.seed_wrap)}
        return signer

    def add_writer_grant(self, expires_at_millis: int = 0, target_id: str | None = None):
        g = self.vault.grant(self.writer, target_id or self.target.id, expires_at_millis=expires_at_millis)
        self.doc["writer_grants"].append({"grant_id": g.grant.grant_id, "attestation": _s(g.attestation),
                                          "signing_seed_wrap": _s(g.seed_wrap)})
        return g

    def add_created_grant(self, created_signer):
        self.doc["created_writer_grants"].append({
            "grant_id": created_signer.grant.grant_id, "certificate": _s(created_signer.certificate),
            "assignment": _s(created_signer.assignment), "target_seed_wrap": _s(created_signer.seed_wrap)})

    # Other recipients.

    def add_attested(self, principal: Principal):
        """A principal vouched for by an Agent key attestation."""
        self.doc["recipients"].append(self.entry(Recipient.principal(principal),
                                                 self.vault.key_attestation(principal)))
        self.vouched.add(principal.id)

    def add_granted(self, principal: Principal, access: str = "read"):
        """A principal vouched for by a Grant of this Credential."""
        grant = self.vault.grant(principal, self.target.id, access=access, identity_id=self.identity.id)
        self.doc["grants"].append({
            "id": grant.grant.grant_id, "agent_id": principal.id, "target_id": self.target.id,
            "identity_id": self.identity.id, "access": access, "expires_at": None,
            "attestation": _s(grant.attestation)})
        self.doc["recipients"].append(self.entry(Recipient.principal(principal)))
        self.vouched.add(principal.id)

    def add_stranger(self, principal: Principal):
        """A principal listed without anything that vouches for it: no wrap may reach it."""
        self.doc["recipients"].append(self.entry(Recipient.principal(principal)))

    def verify(self, body: dict, secret_id: str, version: int, secret_type: str,
               expected: bytes | None = None) -> Verified:
        return verify_sealed_version(self.vault, self.writer, body, secret_id=secret_id, version=version,
                                     secret_type=secret_type, context=self.context, expected=expected,
                                     vouched=self.vouched, owner=self.owner)


def _s(data: bytes) -> str:
    return base64.b64encode(data).decode()
