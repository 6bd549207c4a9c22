/*
 * Issues, reads and checks a Tenant-signed statement about an Agent's key, leaving the certificate
 * format and the signature work to shared helpers. Issuing and verifying both go through
 * Transcript, so the bytes checked are rebuilt from the parsed fields. Failures all become the
 * same error, so a caller can't tell which check refused.
 */
#include "e2ee/keyattest.h"

#include "e2ee/errors.h"

namespace brev::e2ee {

namespace {

constexpr std::uint8_t kKeyAttestationTag = 1;
constexpr std::size_t kKeyAttestationFields = 7;
constexpr std::string_view kKeyAttestationLabel = "brevane:e2ee:agent-key-attestation:v1";

std::unexpected<util::Error> refuseKeyAttestation() { return util::Fail(ErrInvalidAgentKeyAttestation); }

}  // namespace

bool AgentKeyAttestation::valid() const { return validAgentKeyFields(*this); }

util::Bytes AgentKeyAttestation::Transcript() const {
  // The order of these values is part of what is signed; changing it would make attestations
  // issued earlier fail to verify.
  return bind(kKeyAttestationLabel, {TenantID, TenantKeyVersion, TenantPublicKey, AgentID, AgentKeyVersion, AgentPublicKey});
}

util::Result<util::Bytes> IssueAgentKeyAttestation(ByteView tenantPrivateKey, const AgentKeyAttestation& att) {
  if (!att.valid()) return refuseKeyAttestation();
  auto out = issueTenantCertificate(tenantPrivateKey, att.TenantPublicKey, kKeyAttestationTag, att.TenantKeyVersion,
                                    att.Transcript(), kMaxAgentKeyAttestationSize);
  if (!out) return refuseKeyAttestation();
  return std::move(*out);
}

util::Result<AgentKeyAttestation> ParseAgentKeyAttestation(ByteView attestation) {
  auto parts = readCertificate(attestation, kKeyAttestationTag, kMaxAgentKeyAttestationSize, kKeyAttestationFields, kKeyAttestationLabel);
  AgentKeyAttestation a;
  if (!parts || !readAgentKeyFields(*parts, a)) return refuseKeyAttestation();
  return a;
}

util::Result<AgentKeyAttestation> VerifyAgentKeyAttestation(ByteView signingPublicKey, ByteView attestation,
                                                            std::string_view tenantID, std::uint32_t version) {
  auto a = ParseAgentKeyAttestation(attestation);
  // The parse result is tested first because the later arguments read through it. The Tenant and
  // version named in the attestation go in beside the ones the caller expects.
  if (!a || !tenantSigned(signingPublicKey, attestation, a->Transcript(), a->TenantID, a->TenantKeyVersion,
                          tenantID, version)) {
    return refuseKeyAttestation();
  }
  return a;
}

}  // namespace brev::e2ee
