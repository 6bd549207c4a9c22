/*
 * Builds the create body for a Secret version by checking the pin and Tenant, choosing a signer,
 * sealing for the approved recipients and signing the result. sealAgentSecretVersion makes the
 * checks and fills the body, and sealAndSign does the cryptographic part through
 * approvedRecipients and sealVersion. writerLinkTarget stands apart and only reads version numbers
 * from the coverage.
 */
#include "cli/vault/signedversion.h"

#include <algorithm>

#include "api/vaultrecords.h"
#include "cli/vault/writeplan.h"
#include "e2ee/certificate.h"
#include "e2ee/grantattest.h"
#include "e2ee/writerkey.h"
#include "util/encoding.h"

namespace brev::cli {

namespace {

// The pin a sealing writer needs: held, of a version a certificate can name.
bool sealingPin(const agentIdentity& who) {
  // The tests run left to right: a missing pin stops at the first, and the cast then sees only
  // versions of 1 or more.
  return who.signingPin && who.signingPin->KeyVersion >= 1 &&
         static_cast<std::uint64_t>(who.signingPin->KeyVersion) <= e2ee::kMaxTenantKeyVersion;
}

}  // namespace

util::Result<api::PostAuthMethodsAmSecretsJSONRequestBody> sealAgentSecretVersion(
    const client::WriterCoverage& coverage, std::string_view fieldID, std::string_view secretType,
    std::span<const std::uint8_t> value, std::int64_t nowMillis, const agentIdentity& who, std::string_view secretID,
    std::int64_t version) {
  api::PostAuthMethodsAmSecretsJSONRequestBody body;
  body.Type = std::string(secretType);
  // This must come before sealAndSign, which dereferences the pin without testing it.
  if (!sealingPin(who) || coverage.TenantID != who.tenantID) return util::Fail(errCoverageUnverified);
  auto signer = chooseWriterSigner(coverage, coverage.TargetID, coverage.IdentityID, fieldID, nowMillis, who);
  if (!signer) return util::Fail(errCoverageUnverified);
  if (secretType == api::SecretTypeTotp) {
    body.Value = util::SecretString(util::AsText(value));
    if (!secretID.empty() && signer->scoped()) body.SecretId = std::string(secretID);
    return body;
  }
  // The id is settled before sealing because the associated data and every wrap binding include
  // it; the body must later carry this same id.
  std::string id = secretID.empty() ? mintWriteSecretID() : std::string(secretID);
  auto sealed = sealAndSign(coverage, *signer, value, nowMillis, who,
                            sealedVersion{who.tenantID, id, std::string(secretType), version, {}});
  if (!sealed) return util::Fail(sealed.error());
  body.SecretId = std::move(id);
  body.Ciphertext = util::Base64Encode(sealed->ciphertext);
  body.Signature = util::Base64Encode(sealed->signature);
  body.Wraps = std::move(sealed->wraps);
  return body;
}

util::Result<signedVersion> sealAndSign(const client::WriterCoverage& coverage, const writerSigner& signer,
                                        std::span<const std::uint8_t> value, std::int64_t nowMillis,
                                        const agentIdentity& who, sealedVersion v) {
  auto own = selfRecipient(who);
  if (!own) return util::Fail(own.error());
  recipient tenant = signer.tenant(who.tenantID);
  auto approved = approvedRecipients(coverage, *who.signingPin, nowMillis, tenant, *own);
  if (!approved) return util::Fail(errCoverageUnverified);
  // The own key is in the approved list only if the coverage named it. An unscoped signer may go
  // on without it, while a scoped one is refused.
  bool ownApproved = std::any_of(approved->begin(), approved->end(), [&](const recipient& r) { return r.sameKey(*own); });
  if (signer.scoped() && !ownApproved) return util::Fail(errCoverageUnverified);
  auto sealed = sealVersion(v.tenantID, v.secretID, v.version, value, *approved);
  if (!sealed) return util::Fail(sealed.error());
  // The ciphertext moves into v before signing because the signature fields are built from its
  // digest.
  v.ciphertext = std::move(sealed->ciphertext);
  auto signature = signer.sign(v);
  if (!signature) return util::Fail(signature.error());
  return signedVersion{std::move(v.ciphertext), std::move(sealed->wraps), std::move(*signature)};
}

std::int64_t writerLinkTarget(const client::WriterCoverage& coverage, std::int64_t pinVersion) {
  std::int64_t target = pinVersion;
  // The target only rises: with a pin at 3, a certificate at 5 and a Grant at 4 the result is 5,
  // and with nothing readable it stays 3.
  auto raise = [&](std::int64_t version) { target = std::max(target, version); };
  if (coverage.WriterKey) {
    if (auto cert = util::Base64Decode(coverage.WriterKey->Certificate)) {
      if (auto parsed = e2ee::ParseAgentWriterCertificate(*cert)) raise(parsed->TenantKeyVersion);
    }
  }
  for (const auto& g : coverage.WriterGrants) {
    if (auto attestation = util::Base64Decode(g.Attestation)) {
      if (auto parsed = e2ee::ParseGrantAttestation(*attestation)) raise(parsed->TenantKeyVersion);
    }
  }
  return target;
}

}  // namespace brev::cli
