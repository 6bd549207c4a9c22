#include "e2ee/keyattest.h"

#include "e2ee/errors.h"

namespace brev::e2ee {

namespace {

constexpr std::uint8_t kTag = 1;
constexpr std::size_t kFieldCount = 7;
constexpr std::string_view kLabel = "brevane:e2ee:agent-key-attestation:v1";

std::unexpected<util::Error> refuse() { return util::Fail(ErrInvalidAgentKeyAttestation); }

}  // namespace

bool AgentKeyAttestation::valid() const { return validAgentKeyFields(*this); }

util::Bytes AgentKeyAttestation::Transcript() const {
  return bind(kLabel, {TenantID, TenantKeyVersion, TenantPublicKey, AgentID, AgentKeyVersion, AgentPublicKey});
}

util::Result<util::Bytes> IssueAgentKeyAttestation(ByteView tenantPrivateKey, const AgentKeyAttestation& att) {
  if (!att.valid()) return refuse();
  auto out = issueTenantCertificate(tenantPrivateKey, att.TenantPublicKey, kTag, att.TenantKeyVersion,
                                    att.Transcript(), kMaxAgentKeyAttestationSize);
  if (!out) return refuse();
  return std::move(*out);
}

util::Result<AgentKeyAttestation> ParseAgentKeyAttestation(ByteView attestation) {
  auto parts = readCertificate(attestation, kTag, kMaxAgentKeyAttestationSize, kFieldCount, kLabel);
  AgentKeyAttestation a;
  if (!parts || !readAgentKeyFields(*parts, a)) return refuse();
  return a;
}

util::Result<AgentKeyAttestation> VerifyAgentKeyAttestation(ByteView signingPublicKey, ByteView attestation,
                                                            std::string_view tenantID, std::uint32_t version) {
  auto a = ParseAgentKeyAttestation(attestation);
  if (!a || !tenantSigned(signingPublicKey, attestation, a->Transcript(), a->TenantID, a->TenantKeyVersion,
                          tenantID, version)) {
    return refuse();
  }
  return a;
}

}  // namespace brev::e2ee
