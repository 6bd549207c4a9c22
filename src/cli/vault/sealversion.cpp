/*
 * Vets the recipients a write coverage proposes, then encrypts a payload and wraps its data key to
 * a list of recipients. approvedRecipients walks the proposal and asks recipientStanding about
 * each entry, which tries keyAttested first and grantProves, with attestedBy behind it, second.
 * One refuseAll ends the walk with no list, while leaveOut drops a single entry. sealVersion does
 * no vetting of its own, so its caller must hand it a list that approvedRecipients returned. The
 * current time comes in as an argument and no state is kept between calls.
 */
#include "cli/vault/sealversion.h"

#include <algorithm>
#include <set>

#include "api/sharedrecords.h"
#include "api/vaultrecords.h"
#include "e2ee/grantattest.h"
#include "e2ee/keyattest.h"
#include "e2ee/writerkey.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"

namespace brev::cli {

namespace {

// The cast keeps only the low 32 bits, so the pin's version has to be in range already; sealingPin
// in signedversion.cpp checks that before any sealing starts.
std::uint32_t pinVersion(const tokenstore::SigningPin& pin) { return static_cast<std::uint32_t>(pin.KeyVersion); }

recipient candidateOf(const api::Recipient& r, util::Bytes publicKey) {
  return recipient{
      .kind = r.Kind,
      .keyID = r.KeyId,
      .keyVersion = r.KeyVersion,
      .publicKey = std::move(publicKey),
      .attestation = r.KeyAttestation,
  };
}

// The Grant's plain members are the ones it attests.
bool plainMatches(const client::CoverageGrant& g, const e2ee::GrantAttestation& a) {
  // A Grant without an expiry compares as 0, the same number attestedBy reads as no expiry, so it
  // matches only an attestation that carries 0.
  std::int64_t expires = g.ExpiresAt ? g.ExpiresAt->UnixMilli() : 0;
  return g.ID == a.GrantID && g.AgentID == a.AgentID && g.TargetID == a.TargetID && g.IdentityID == a.IdentityID &&
         g.Access == a.Access && expires == a.ExpiresAtMillis;
}

}  // namespace

// The digest is taken over the ciphertext held at the time of the call, so the ciphertext must be
// in place first; otherwise the fields would describe empty bytes.
e2ee::AgentVersionFields sealedVersion::agentFields(const e2ee::AgentWriteContext& context) const {
  return e2ee::AgentVersionFields{
      .TenantID = tenantID,
      .SecretID = secretID,
      .SecretType = secretType,
      .Version = static_cast<std::uint32_t>(version),
      .CiphertextDigest = e2ee::SHA256(ciphertext),
      .Context = context,
  };
}

std::optional<std::vector<recipient>> approvedRecipients(const client::WriterCoverage& coverage,
                                                         const tokenstore::SigningPin& pin, std::int64_t nowMillis,
                                                         const recipient& tenant, const recipient& own) {
  std::set<std::string> seen;
  std::vector<recipient> kept;
  for (const api::Recipient& r : coverage.Recipients) {
    auto key = util::Base64Decode(r.PublicKey);
    // The set is keyed by kind and id without the version, so one principal listed at versions 1
    // and 2 refuses the list, while the same id under two kinds does not collide here. An entry
    // counts as seen even if it is left out afterwards.
    if (!key || !seen.insert(r.Kind + ":" + r.KeyId).second) return std::nullopt;
    recipient candidate = candidateOf(r, std::move(*key));
    switch (recipientStanding(coverage, pin, nowMillis, candidate, tenant, own)) {
      case standing::refuseAll:
        return std::nullopt;
      case standing::leaveOut:
        break;
      case standing::keepRecipient:
        kept.push_back(std::move(candidate));
        break;
    }
  }
  // A wrong Tenant key has already refused the list in recipientStanding; this pass catches a
  // coverage that names no Tenant key at all.
  for (const recipient& r : kept) {
    if (r.sameKey(tenant)) return kept;
  }
  return std::nullopt;
}

standing recipientStanding(const client::WriterCoverage& coverage, const tokenstore::SigningPin& pin,
                           std::int64_t nowMillis, const recipient& candidate, const recipient& tenant,
                           const recipient& own) {
  if (candidate.kind == e2ee::kRecipientTenantKey) {
    return candidate.sameKey(tenant) ? standing::keepRecipient : standing::refuseAll;
  }
  if (candidate.kind != e2ee::kRecipientPrincipal || candidate.keyVersion != 1) return standing::refuseAll;
  // This Agent's own key is compared with the local one and needs no attestation. A different key
  // under the same id refuses everything instead of being left out.
  if (candidate.keyID == own.keyID) return candidate.sameKey(own) ? standing::keepRecipient : standing::refuseAll;
  // Grants are consulted only when the key attestation is missing or does not hold, so either
  // proof is enough.
  if (keyAttested(pin, candidate, tenant) || grantProves(coverage, pin, nowMillis, candidate, tenant)) {
    return standing::keepRecipient;
  }
  return standing::leaveOut;
}

bool keyAttested(const tokenstore::SigningPin& pin, const recipient& candidate, const recipient& tenant) {
  if (!candidate.attestation || candidate.attestation->empty()) return false;
  // A failed verification gives false, not a refusal, and the caller goes on to the Grants.
  auto a = e2ee::VerifyAgentKeyAttestation(pin.PublicKey, *candidate.attestation, tenant.keyID, pinVersion(pin));
  if (!a) return false;
  return a->AgentID == candidate.keyID && static_cast<std::int64_t>(a->AgentKeyVersion) == candidate.keyVersion &&
         a->AgentPublicKey == candidate.publicKey && a->TenantPublicKey == tenant.publicKey;
}

bool grantProves(const client::WriterCoverage& coverage, const tokenstore::SigningPin& pin, std::int64_t nowMillis,
                 const recipient& candidate, const recipient& tenant) {
  for (const client::CoverageGrant& g : coverage.Grants) {
    auto bytes = util::Base64Decode(g.Attestation);
    // An undecodable, unverifiable or mismatching Grant is passed over, so it cannot spoil a later
    // one that does vouch for the candidate.
    if (!bytes) continue;
    auto a = e2ee::VerifyGrantAttestation(pin.PublicKey, *bytes, tenant.keyID, pinVersion(pin));
    if (!a || !plainMatches(g, *a)) continue;
    if (attestedBy(candidate, *a, coverage, nowMillis, tenant)) return true;
  }
  return false;
}

bool attestedBy(const recipient& candidate, const e2ee::GrantAttestation& grant,
                const client::WriterCoverage& coverage, std::int64_t nowMillis, const recipient& tenant) {
  if (grant.AgentID != candidate.keyID || static_cast<std::int64_t>(grant.AgentKeyVersion) != candidate.keyVersion ||
      grant.AgentPublicKey != candidate.publicKey) {
    return false;
  }
  if (grant.TargetID != coverage.TargetID) return false;
  if (!grant.IdentityID.empty() && grant.IdentityID != coverage.IdentityID) return false;
  // The expiry instant itself is already too late: with an expiry of 1000, a time of 999 passes
  // and 1000 does not, while 0 means no expiry.
  if (grant.ExpiresAtMillis != 0 && !(nowMillis < grant.ExpiresAtMillis)) return false;
  return grant.TenantPublicKey == tenant.publicKey;
}

util::Result<sealedPayload> sealVersion(std::string_view tenantID, std::string_view secretID, std::int64_t version,
                                        std::span<const std::uint8_t> plaintext,
                                        const std::vector<recipient>& recipients) {
  util::SecretBytes dataKey = util::RandomBytes(32);  // wiped when it goes, on every way out
  // The associated data ties the ciphertext to this Tenant, Secret and version, so opening it
  // under another id or version fails.
  auto ciphertext = e2ee::SealAEAD(dataKey, e2ee::PayloadAAD(tenantID, secretID, version), plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  sealedPayload out{.ciphertext = std::move(*ciphertext)};
  for (const recipient& r : recipients) {
    // Each wrap is bound to its own recipient as well as to the Secret version, so the binding is
    // rebuilt on every pass.
    e2ee::DekWrapBinding binding{std::string(tenantID), std::string(secretID), version, r.kind, r.keyID, r.keyVersion};
    auto wrap = e2ee::Wrap(r.publicKey, binding.Bytes(), dataKey);
    // Returning here drops the ciphertext and the wraps made so far, so a caller never receives a
    // version that some recipients cannot open.
    if (!wrap) return std::unexpected(wrap.error());
    out.wraps.push_back(api::Wrap{
        .Blob = util::Base64Encode(*wrap),
        .RecipientKeyId = r.keyID,
        .RecipientKeyVersion = r.keyVersion,
        .RecipientKind = r.kind,
    });
  }
  return out;
}

}  // namespace brev::cli
