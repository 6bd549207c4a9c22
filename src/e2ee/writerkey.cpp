#include "e2ee/writerkey.h"

#include <algorithm>

#include "e2ee/errors.h"
#include "e2ee/wrap.h"
#include "e2ee/primitives.h"

namespace brev::e2ee {

namespace {

constexpr std::uint8_t kCertificateTag = 1;
constexpr std::uint8_t kSignatureTag = 4;
constexpr std::size_t kWriterKeyFields = 8;
constexpr std::string_view kWriterKeyLabel = "brevane:e2ee:agent-writer-key:v1";
constexpr std::string_view kWriterSeedWrapLabel = "brevane:e2ee:agent-writer-key-seed-wrap:v1";
constexpr std::string_view kWriterVersionLabel = "brevane:e2ee:agent-writer-version-signature:v1";

std::unexpected<util::Error> refuseKey() { return util::Fail(ErrInvalidAgentWriterKey); }
std::unexpected<util::Error> refuseWriterSignature() { return util::Fail(ErrInvalidDelegatedSignature); }

}  // namespace

bool AgentWriterCertificate::valid() const {
  return validAgentKeyFields(*this) && nonzeroKey(WriterPublicKey);
}

util::Bytes AgentWriterCertificate::Transcript() const {
  return bind(kWriterKeyLabel, {TenantID, TenantKeyVersion, TenantPublicKey, AgentID, AgentKeyVersion, AgentPublicKey,
                       WriterPublicKey});
}

util::Result<util::Bytes> IssueAgentWriterCertificate(ByteView tenantPrivateKey, const AgentWriterCertificate& cert) {
  if (!cert.valid()) return refuseKey();
  auto out = issueTenantCertificate(tenantPrivateKey, cert.TenantPublicKey, kCertificateTag, cert.TenantKeyVersion,
                                    cert.Transcript(), kMaxAgentWriterCertificateSize);
  if (!out) return refuseKey();
  return std::move(*out);
}

util::Result<AgentWriterCertificate> ParseAgentWriterCertificate(ByteView certificate) {
  auto parts = readCertificate(certificate, kCertificateTag, kMaxAgentWriterCertificateSize, kWriterKeyFields, kWriterKeyLabel);
  AgentWriterCertificate c;
  if (!parts || !readAgentKeyFields(*parts, c)) return refuseKey();
  c.WriterPublicKey = fieldBytes(parts->fields[7]);
  if (!c.valid()) return refuseKey();
  return c;
}

util::Result<AgentWriterCertificate> VerifyAgentWriterCertificate(ByteView signingPublicKey, ByteView certificate,
                                                                  std::string_view tenantID, std::uint32_t version) {
  auto c = ParseAgentWriterCertificate(certificate);
  if (!c || !tenantSigned(signingPublicKey, certificate, c->Transcript(), c->TenantID, c->TenantKeyVersion,
                          tenantID, version)) {
    return refuseKey();
  }
  return c;
}

util::Bytes AgentWriterSeedWrapInfo(ByteView certificate) { return bind(kWriterSeedWrapLabel, {SHA256(certificate)}); }

util::Result<util::Bytes> WrapAgentWriterKey(ByteView seed, ByteView signingPublicKey, ByteView certificate,
                                             std::string_view tenantID, std::uint32_t version) {
  auto c = VerifyAgentWriterCertificate(signingPublicKey, certificate, tenantID, version);
  if (!c || !seedMatches(seed, c->WriterPublicKey)) return refuseKey();
  return Wrap(c->AgentPublicKey, AgentWriterSeedWrapInfo(certificate), seed);
}

util::Result<util::SecretBytes> OpenAgentWriterKey(ByteView agentPrivateKey, ByteView signingPublicKey,
                                                   ByteView certificate, ByteView seedWrap, std::string_view tenantID,
                                                   std::string_view agentID, std::uint32_t version) {
  auto own = PublicKeyFor(agentPrivateKey);
  if (!own) return refuseKey();
  auto c = VerifyAgentWriterCertificate(signingPublicKey, certificate, tenantID, version);
  if (!c || c->AgentID != agentID || !equalBytes(c->AgentPublicKey, *own)) return refuseKey();
  auto seed = Unwrap(agentPrivateKey, AgentWriterSeedWrapInfo(certificate), seedWrap);
  // A refused seed wipes itself when the buffer goes.
  if (!seed || !seedMatches(*seed, c->WriterPublicKey)) return refuseKey();
  return std::move(*seed);
}

util::Bytes AgentWriterVersionTranscript(std::uint32_t issuerVersion, ByteView certificate,
                                         const AgentVersionFields& fields) {
  return bind(kWriterVersionLabel, {fields.TenantID, fields.SecretID, fields.Version, fields.SecretType, issuerVersion,
                              fields.Context.TargetID, fields.Context.IdentityID, fields.Context.AuthMethodID,
                              SHA256(certificate), fields.CiphertextDigest});
}

util::Result<util::Bytes> SignAgentWriterVersion(ByteView seed, ByteView certificate,
                                                 const AgentVersionFields& fields) {
  auto c = ParseAgentWriterCertificate(certificate);
  if (!c || seed.size() != kEd25519SeedSize || !fields.valid() || fields.TenantID != c->TenantID) {
    return refuseWriterSignature();
  }
  if (!seedMatches(seed, c->WriterPublicKey)) return refuseWriterSignature();
  auto out = signAgentSignatureFrame(kSignatureTag, c->TenantKeyVersion, fields.Context, certificate, seed,
                                     AgentWriterVersionTranscript(c->TenantKeyVersion, certificate, fields),
                                     kMaxAgentWriterSignatureSize);
  if (!out) return refuseWriterSignature();
  return std::move(*out);
}

util::Result<AgentWriterSignature> ParseAgentWriterSignature(ByteView signature) {
  auto frame =
      readAgentSignatureFrame(signature, kSignatureTag, kMaxAgentWriterSignatureSize, kMaxAgentWriterCertificateSize);
  if (!frame) return refuseWriterSignature();
  auto c = ParseAgentWriterCertificate(frame->certificate);
  if (!c || frame->issuerVersion != c->TenantKeyVersion) return refuseWriterSignature();
  return AgentWriterSignature{frame->issuerVersion, frame->context, fieldBytes(frame->certificate),
                              fieldBytes(frame->signature), std::move(*c)};
}

std::optional<AgentWriterCertificate> VerifyAgentWriterVersion(ByteView signingPublicKey, ByteView signature,
                                                               std::uint32_t issuerVersion,
                                                               const AgentVersionFields& fields) {
  if (!fields.valid()) return std::nullopt;
  auto sig = ParseAgentWriterSignature(signature);
  if (!sig || sig->Context != fields.Context || sig->IssuerVersion != issuerVersion) return std::nullopt;
  auto c = VerifyAgentWriterCertificate(signingPublicKey, sig->Certificate, fields.TenantID, issuerVersion);
  if (!c) return std::nullopt;
  if (!Ed25519Verify(c->WriterPublicKey, AgentWriterVersionTranscript(sig->IssuerVersion, sig->Certificate, fields),
                     sig->Signature)) {
    return std::nullopt;
  }
  return std::move(*c);
}

}  // namespace brev::e2ee
