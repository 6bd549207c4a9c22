/*
 * Builds, parses and verifies two linked certificates: a capability signed with the Tenant key,
 * and a Grant signed with the delegated key that the capability names. Verification follows that
 * chain: the capability is verified first, then the Grant is parsed, matched to the capability and
 * its signature checked under the delegated key. Parsing alone checks form, not signatures.
 * Transcript order, field counts and the parsers' field indexes describe one layout and must
 * change together. Issuing, parsing and verifying report one error per kind of certificate,
 * whichever check failed.
 */
#include "e2ee/capability.h"

#include <algorithm>

#include "e2ee/errors.h"
#include "e2ee/primitives.h"

namespace brev::e2ee {

namespace {

constexpr std::uint8_t kCapabilityTag = 4;
constexpr std::uint8_t kGrantTag = 5;
// One more than the 10 values of the capability transcript, as index 0 holds the label: TenantID
// is f[1] and the delegated key f[10]. The Grant has 14 values and ends at f[14].
constexpr std::size_t kCapabilityFields = 11;
constexpr std::size_t kGrantFields = 15;
constexpr std::string_view kCapabilityLabel = "brevane:e2ee:create-capability:v1";
constexpr std::string_view kGrantLabel = "brevane:e2ee:created-grant:v1";
constexpr std::string_view kCreatedIDLabel = "brevane:e2ee:created-resource-id:v1";
// 20 bytes are 160 bits, which base32 writes as exactly 32 characters with no bits left over.
constexpr std::size_t kCreatedIDBytes = 20;
constexpr std::int64_t kMaxCreatedIndex = 255;

std::unexpected<util::Error> refuseCapability() { return util::Fail(ErrInvalidCreateCapability); }
std::unexpected<util::Error> refuseGrant() { return util::Fail(ErrInvalidCreatedGrant); }

// Whether id is the one derived for this Grant's capability and nonce; a failing derivation is no match.
bool derivedIs(const CreatedGrant& g, std::string_view kind, std::string_view id) {
  // Index 0 is fixed here: a Grant and its Target share one nonce, and their ids differ by kind
  // alone.
  auto derived = DeriveCreatedID(g.TenantID, g.CapabilityID, g.CapabilityDigest, kind, g.Nonce, 0);
  return derived && *derived == id;
}

// A capability without expiry admits any Grant expiry; one with an expiry needs a Grant expiry no later.
bool withinCapability(const CreateCapability& cap, const CreatedGrant& grant) {
  if (cap.ExpiresAtMillis == 0) return true;
  // With a capability expiry of 1000, a Grant expiry of 1000 passes, 1001 fails, and 0 fails
  // because it means no expiry.
  return grant.ExpiresAtMillis != 0 && grant.ExpiresAtMillis <= cap.ExpiresAtMillis;
}

}  // namespace

std::string_view CreatedAccess(std::string_view mode) {
  return mode == kModeSupervised ? kAccessSupervisedWrite : std::string_view{};
}

std::string_view storedAccess(std::string_view mode) {
  return mode == kModeFree ? kAccessWrite : CreatedAccess(mode);
}

// An empty result means the mode is refused; validFor and linkGrant both test for it. Mode "free"
// gives "write" when freeAdmitted is true and an empty result when it is false.
std::string_view accessFor(std::string_view mode, bool freeAdmitted) {
  return freeAdmitted ? storedAccess(mode) : CreatedAccess(mode);
}

util::Result<std::string> DeriveCreatedID(std::string_view tenantID, std::string_view capabilityID,
                                          ByteView capabilityDigest, std::string_view kind, ByteView nonce,
                                          std::int64_t index) {
  if (!CanonicalID(tenantID, "tnt") || !CanonicalID(capabilityID, "cap") || capabilityDigest.size() != kSHA256Size ||
      !nonzeroKey(nonce) || std::ranges::find(derivedKinds, kind) == derivedKinds.end() || index < 0 ||
      index > kMaxCreatedIndex) {
    return util::Fail(ErrInvalidCreationManifest);
  }
  // The kind is hashed as well as put in front, so "grant" and "tgt" ids made from one nonce
  // differ after the underscore too.
  util::Bytes digest = SHA256(bind(kCreatedIDLabel, {tenantID, capabilityID, capabilityDigest, nonce, kind, index}));
  std::string id(kind);
  id += '_';
  id += idBase32(ByteView(digest).first(kCreatedIDBytes));
  return id;
}

bool CreateCapability::validFor(bool freeAdmitted) const {
  return CanonicalID(TenantID, "tnt") && TenantKeyVersion != 0 && nonzeroKey(TenantPublicKey) &&
         CanonicalID(CapabilityID, "cap") && CanonicalID(AgentID, "agt") && AgentKeyVersion == 1 &&
         nonzeroKey(AgentPublicKey) && !accessFor(Mode, freeAdmitted).empty() && validExpiry(ExpiresAtMillis) &&
         nonzeroKey(DelegatedSigningPublicKey);
}

util::Bytes CreateCapability::Transcript() const {
  return bind(kCapabilityLabel, {TenantID, TenantKeyVersion, TenantPublicKey, CapabilityID, AgentID, AgentKeyVersion,
                                 AgentPublicKey, Mode, expiryString(ExpiresAtMillis), DelegatedSigningPublicKey});
}

bool CreatedGrant::valid() const {
  if (!CanonicalID(TenantID, "tnt") || !CanonicalID(CapabilityID, "cap") || !CanonicalID(AgentID, "agt")) {
    return false;
  }
  if (TenantKeyVersion == 0 || CapabilityDigest.size() != kSHA256Size || ManifestDigest.size() != kSHA256Size) {
    return false;
  }
  // This is also where a bad Nonce is caught: DeriveCreatedID refuses one that fails nonzeroKey,
  // and derivedIs turns that error into false.
  if (!derivedIs(*this, "grant", GrantID) || !derivedIs(*this, "tgt", TargetID)) return false;
  return AgentKeyVersion == 1 && nonzeroKey(AgentPublicKey) && delegatedAccess(Access) &&
         validExpiry(ExpiresAtMillis) && nonzeroKey(TargetWriterPublicKey);
}

util::Bytes CreatedGrant::Transcript() const {
  return bind(kGrantLabel, {TenantID, TenantKeyVersion, CapabilityID, CapabilityDigest, ManifestDigest, Nonce,
                            GrantID, TargetID, AgentID, AgentKeyVersion, AgentPublicKey, Access,
                            expiryString(ExpiresAtMillis), TargetWriterPublicKey});
}

util::Result<util::Bytes> IssueCreateCapability(ByteView tenantPrivateKey, const CreateCapability& cap) {
  if (!cap.validFor(true)) return refuseCapability();
  auto out = issueTenantCertificate(tenantPrivateKey, cap.TenantPublicKey, kCapabilityTag, cap.TenantKeyVersion,
                                    cap.Transcript(), kMaxCreateCapabilitySize);
  if (!out) return refuseCapability();
  return std::move(*out);
}

util::Result<util::Bytes> IssueCreatedGrant(ByteView delegatedSeed, const CreatedGrant& grant) {
  // Checks the Grant by itself. Its agreement with the capability is tested at verification, so
  // the caller must fill in matching ids, keys, access and expiry.
  if (!grant.valid() || delegatedSeed.size() != kEd25519SeedSize) return refuseGrant();
  util::Bytes transcript = grant.Transcript();
  auto signature = Ed25519Sign(delegatedSeed, transcript);
  if (!signature) return refuseGrant();
  util::Bytes out = assembleCertificate(kGrantTag, grant.TenantKeyVersion, transcript, *signature);
  if (out.size() > kMaxCreatedGrantSize) return refuseGrant();
  return out;
}

util::Result<CreateCapability> parseCreateCapability(ByteView certificate, bool freeAdmitted) {
  auto parts = readCertificate(certificate, kCapabilityTag, kMaxCreateCapabilitySize, kCapabilityFields,
                               kCapabilityLabel);
  if (!parts) return refuseCapability();
  const auto& f = parts->fields;
  CreateCapability c;
  auto expiry = parseExpiryField(f[9]);
  if (!readAgentHead(*parts, c, &CreateCapability::CapabilityID) || !expiry) return refuseCapability();
  c.Mode = fieldText(f[8]);
  c.ExpiresAtMillis = *expiry;
  c.DelegatedSigningPublicKey = fieldBytes(f[10]);
  if (!c.validFor(freeAdmitted)) return refuseCapability();
  return c;
}

util::Result<CreateCapability> ParseCreateCapability(ByteView certificate) {
  return parseCreateCapability(certificate, false);
}

util::Result<CreateCapability> verifyCreateCapability(ByteView signingPublicKey, ByteView certificate,
                                                      std::string_view tenantID, std::uint32_t version,
                                                      bool freeAdmitted) {
  auto c = parseCreateCapability(certificate, freeAdmitted);
  // The signature is checked against a transcript rebuilt from the parsed fields, so it covers the
  // values that are returned. tenantID and version are the caller's expected values, passed beside
  // the certificate's own.
  if (!c || !tenantSigned(signingPublicKey, certificate, c->Transcript(), c->TenantID, c->TenantKeyVersion, tenantID,
                          version)) {
    return refuseCapability();
  }
  return c;
}

util::Result<CreatedGrant> ParseCreatedGrant(ByteView grant) {
  auto parts = readCertificate(grant, kGrantTag, kMaxCreatedGrantSize, kGrantFields, kGrantLabel);
  if (!parts) return refuseGrant();
  const auto& f = parts->fields;
  // The nonce's exact length is checked here because valid() has no length test of its own for it.
  if (f[6].size() != 32) return refuseGrant();
  auto agentKeyVersion = canonicalUint(f[10], 1);
  auto expiry = parseExpiryField(f[13]);
  if (!agentKeyVersion || !expiry) return refuseGrant();
  CreatedGrant g;
  g.TenantID = fieldText(f[1]);
  g.TenantKeyVersion = parts->version;
  g.CapabilityID = fieldText(f[3]);
  g.CapabilityDigest = fieldBytes(f[4]);
  g.ManifestDigest = fieldBytes(f[5]);
  g.Nonce = fieldBytes(f[6]);
  g.GrantID = fieldText(f[7]);
  g.TargetID = fieldText(f[8]);
  g.AgentID = fieldText(f[9]);
  g.AgentKeyVersion = static_cast<std::uint32_t>(*agentKeyVersion);
  g.AgentPublicKey = fieldBytes(f[11]);
  g.Access = fieldText(f[12]);
  g.ExpiresAtMillis = *expiry;
  g.TargetWriterPublicKey = fieldBytes(f[14]);
  // valid() derives both ids again from the parsed digest and nonce, so a Grant with any other id
  // is refused before its signature is looked at.
  if (!g.valid()) return refuseGrant();
  return g;
}

bool linkGrant(ByteView certificate, const CreateCapability& cap, const CreatedGrant& grant, bool freeAdmitted) {
  if (grant.TenantID != cap.TenantID || grant.TenantKeyVersion != cap.TenantKeyVersion ||
      grant.CapabilityID != cap.CapabilityID) {
    return false;
  }
  // certificate must be the very bytes cap was parsed from: the digest covers the signature too,
  // which ties the Grant to one issued certificate and not to another with equal fields.
  if (!equalBytes(grant.CapabilityDigest, SHA256(certificate))) return false;
  if (grant.AgentID != cap.AgentID || grant.AgentKeyVersion != cap.AgentKeyVersion ||
      !equalBytes(grant.AgentPublicKey, cap.AgentPublicKey)) {
    return false;
  }
  std::string_view access = accessFor(cap.Mode, freeAdmitted);
  // Without the empty test, a refused mode would match a Grant whose Access is empty.
  if (access.empty() || grant.Access != access) return false;
  if (!withinCapability(cap, grant)) return false;
  // The Target's writer key must differ from the key that signs the Grants, so one key cannot fill
  // both roles.
  return !equalBytes(grant.TargetWriterPublicKey, cap.DelegatedSigningPublicKey);
}

bool linkGrantToCapability(ByteView certificate, const CreateCapability& cap, const CreatedGrant& grant) {
  return linkGrant(certificate, cap, grant, false);
}

util::Result<VerifiedCreatedGrant> verifyCreatedGrant(ByteView signingPublicKey, ByteView certificate,
                                                      ByteView grant, std::string_view tenantID,
                                                      std::uint32_t version, bool freeAdmitted) {
  // The capability goes first because its delegated key checks the Grant's signature below, and
  // that key means nothing until the Tenant's signature vouches for it.
  auto cap = verifyCreateCapability(signingPublicKey, certificate, tenantID, version, freeAdmitted);
  if (!cap) return refuseGrant();
  auto g = ParseCreatedGrant(grant);
  if (!g || !linkGrant(certificate, *cap, *g, freeAdmitted)) return refuseGrant();
  // Must stay after the parse has accepted grant: last() on a span shorter than the signature is
  // undefined behaviour.
  if (!Ed25519Verify(cap->DelegatedSigningPublicKey, g->Transcript(), grant.last(kCertificateSignatureSize))) {
    return refuseGrant();
  }
  return VerifiedCreatedGrant{std::move(*cap), std::move(*g)};
}

util::Result<VerifiedCreatedGrant> VerifyCreatedGrant(ByteView signingPublicKey, ByteView certificate,
                                                      ByteView grant, std::string_view tenantID,
                                                      std::uint32_t version) {
  return verifyCreatedGrant(signingPublicKey, certificate, grant, tenantID, version, false);
}

}  // namespace brev::e2ee
