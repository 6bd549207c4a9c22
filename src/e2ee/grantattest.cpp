/*
 * Issues Grant attestations, reads them back at rising levels of assurance, and moves the
 * delegated signing seed to its Agent. Issuing derives the seed from the Tenant private key first,
 * because its public half is part of what the Tenant signs. Reading builds up in layers: parsing
 * checks field rules, VerifyGrantAttestation adds the Tenant's signature, and VerifyGrantForWrite
 * adds Agent, context and time. Wrapping and opening a seed both start from a verified attestation
 * and both compare the seed with the delegated key it names.
 */
#include "e2ee/grantattest.h"

#include <algorithm>

#include "e2ee/errors.h"
#include "e2ee/wrap.h"
#include "e2ee/primitives.h"

namespace brev::e2ee {

namespace {

constexpr std::uint8_t kAttestationTag = 1;
// The label and the twelve elements of Transcript(). The label is field 0, so TenantID is field 1
// and the delegated key field 12; a change to Transcript() must move this count and the indexes in
// ParseGrantAttestation with it.
constexpr std::size_t kAttestationFields = 13;
constexpr std::string_view kAttestationLabel = "brevane:e2ee:grant-attestation:v1";
constexpr std::string_view kSeedLabel = "brevane:e2ee:agent-writer-seed:v1";
constexpr std::string_view kAgentSeedWrapLabel = "brevane:e2ee:agent-writer-seed-wrap:v1";

std::unexpected<util::Error> refuseAttestation() { return util::Fail(ErrInvalidGrantAttestation); }

}  // namespace

// An empty IdentityID is allowed and means no restriction to one login. A "read" Grant must not
// carry a delegated key, whatever requireDelegated says; for a write kind a missing key passes
// only when the flag is clear.
bool GrantAttestation::valid(bool requireDelegated) const {
  if (!CanonicalID(TenantID, "tnt") || TenantKeyVersion == 0 || !nonzeroKey(TenantPublicKey)) return false;
  if (!CanonicalID(GrantID, "grant") || !CanonicalID(AgentID, "agt") || AgentKeyVersion != 1) return false;
  if (!nonzeroKey(AgentPublicKey) || !CanonicalID(TargetID, "tgt")) return false;
  if (!IdentityID.empty() && !CanonicalID(IdentityID, "idn")) return false;
  if (!validExpiry(ExpiresAtMillis)) return false;
  if (Access == kAccessRead) return DelegatedSigningPublicKey.empty();
  if (!delegatedAccess(Access)) return false;
  if (requireDelegated) return nonzeroKey(DelegatedSigningPublicKey);
  return DelegatedSigningPublicKey.empty() || nonzeroKey(DelegatedSigningPublicKey);
}

util::Bytes GrantAttestation::Transcript() const {
  return bind(kAttestationLabel, {TenantID, TenantKeyVersion, TenantPublicKey, GrantID, AgentID, AgentKeyVersion,
                       AgentPublicKey, TargetID, IdentityID, Access, expiryString(ExpiresAtMillis),
                       DelegatedSigningPublicKey});
}

// Lists the transcript's elements except the delegated key, which cannot take part because it is
// computed from this seed. Changing any listed field, even the expiry alone, yields a different
// seed.
util::Bytes GrantAttestation::seedInfo() const {
  return bind(kSeedLabel, {TenantID, TenantKeyVersion, TenantPublicKey, GrantID, AgentID, AgentKeyVersion,
                           AgentPublicKey, TargetID, IdentityID, Access, expiryString(ExpiresAtMillis)});
}

bool GrantAttestation::covers(const AgentWriteContext& ctx) const {
  return ctx.valid() && TargetID == ctx.TargetID && (IdentityID.empty() || IdentityID == ctx.IdentityID);
}

util::Result<IssuedGrantAttestation> IssueGrantAttestation(ByteView tenantPrivateKey, const GrantAttestation& grant) {
  // The caller may not supply a delegated key, since for a write kind it has to come from the
  // derivation below.
  if (!grant.DelegatedSigningPublicKey.empty() || !grant.valid(false)) return refuseAttestation();

  GrantAttestation issued = grant;
  IssuedGrantAttestation out;
  if (delegatedAccess(grant.Access)) {
    // Nothing random enters, so issuing the same Grant again recovers the same seed.
    auto seed = HKDF(tenantPrivateKey, {}, grant.seedInfo(), kEd25519SeedSize);
    if (!seed) return refuseAttestation();
    auto delegated = Ed25519PublicKey(*seed);
    if (!delegated) return refuseAttestation();
    issued.DelegatedSigningPublicKey = std::move(*delegated);
    out.seed = std::move(*seed);
  }

  // Has to follow the assignment of the delegated key, because Transcript() includes it and the
  // certificate would otherwise lack it.
  auto attestation = issueTenantCertificate(tenantPrivateKey, issued.TenantPublicKey, kAttestationTag, issued.TenantKeyVersion,
                                            issued.Transcript(), kMaxGrantAttestationSize);
  if (!attestation) return refuseAttestation();  // out.seed wipes itself
  out.attestation = std::move(*attestation);
  return out;
}

util::Result<GrantAttestation> ParseGrantAttestation(ByteView attestation) {
  auto parts = readCertificate(attestation, kAttestationTag, kMaxGrantAttestationSize, kAttestationFields, kAttestationLabel);
  if (!parts) return refuseAttestation();
  const auto& f = parts->fields;
  GrantAttestation g;
  auto expiry = parseExpiryField(f[11]);
  // Fills the fields ahead of TargetID; the lines below take the rest by index.
  if (!readAgentHead(*parts, g, &GrantAttestation::GrantID) || !expiry) return refuseAttestation();
  g.TargetID = fieldText(f[8]);
  g.IdentityID = fieldText(f[9]);
  g.Access = fieldText(f[10]);
  g.ExpiresAtMillis = *expiry;
  g.DelegatedSigningPublicKey = fieldBytes(f[12]);
  // Applies the strict form, so a write Grant without its delegated key does not parse.
  if (!g.valid(true)) return refuseAttestation();
  return g;
}

util::Result<GrantAttestation> VerifyGrantAttestation(ByteView signingPublicKey, ByteView attestation,
                                                      std::string_view tenantID, std::uint32_t version) {
  auto g = ParseGrantAttestation(attestation);
  if (!g) return refuseAttestation();
  if (!tenantSigned(signingPublicKey, attestation, g->Transcript(), g->TenantID, g->TenantKeyVersion, tenantID,
                    version)) {
    return refuseAttestation();
  }
  return g;
}

util::Result<GrantAttestation> VerifyGrantForWrite(ByteView signingPublicKey, ByteView attestation,
                                                   std::string_view tenantID, std::uint32_t version,
                                                   const GrantWriteCheck& check) {
  auto g = VerifyGrantAttestation(signingPublicKey, attestation, tenantID, version);
  if (!g || !delegatedAccess(g->Access)) return refuseAttestation();
  if (g->GrantID != check.GrantID || g->AgentID != check.AgentID) return refuseAttestation();
  // The Agent's key is compared as well as its ID, so the attestation must name the very key this
  // Agent holds.
  if (!equalBytes(g->AgentPublicKey, check.AgentPublicKey) || !g->covers(check.Context)) return refuseAttestation();
  if (!inForce(g->ExpiresAtMillis, check.NowMillis)) return refuseAttestation();
  return g;
}

bool signingSeedMatches(ByteView seed, const GrantAttestation& grant) {
  return delegatedAccess(grant.Access) && seedMatches(seed, grant.DelegatedSigningPublicKey);
}

// Hashing the whole attestation ties a wrap to it: a seed wrapped for one Grant does not open with
// the attestation of another.
util::Bytes seedWrapInfo(ByteView attestation) { return bind(kAgentSeedWrapLabel, {SHA256(attestation)}); }

util::Result<util::Bytes> WrapAgentSigningSeed(ByteView seed, ByteView signingPublicKey, ByteView attestation,
                                               std::string_view tenantID, std::uint32_t version) {
  auto g = VerifyGrantAttestation(signingPublicKey, attestation, tenantID, version);
  if (!g || !signingSeedMatches(seed, *g)) return refuseAttestation();
  return Wrap(g->AgentPublicKey, seedWrapInfo(attestation), seed);
}

util::Result<util::SecretBytes> OpenAgentSigningSeed(ByteView agentPrivateKey, ByteView signingPublicKey,
                                                     ByteView attestation, const GrantSeedRequest& request) {
  // Computed from the private key instead of taken from the request, so the key checked against
  // the attestation is the one that will open the wrap.
  auto own = PublicKeyFor(agentPrivateKey);
  if (!own) return refuseAttestation();
  GrantWriteCheck check{request.GrantID, request.AgentID, *own, request.Context, request.NowMillis};
  auto g = VerifyGrantForWrite(signingPublicKey, attestation, request.TenantID, request.TenantKeyVersion, check);
  if (!g) return refuseAttestation();
  // Making a wrap takes only the Agent's public key, so opening it does not prove which seed is
  // inside; the comparison with the delegated key does.
  auto seed = Unwrap(agentPrivateKey, seedWrapInfo(attestation), request.SeedWrap);
  // A refused seed wipes itself when the buffer goes.
  if (!seed || !signingSeedMatches(*seed, *g)) return refuseAttestation();
  return std::move(*seed);
}

}  // namespace brev::e2ee
