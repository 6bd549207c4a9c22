/*
 * Makes, parses and checks the signature an Agent puts on a Secret version under a writing Grant.
 * Signing and verifying build the same transcript, which contains a hash of the attestation, so a
 * signature holds for one exact Grant as well as for one set of version fields. Parsing only
 * establishes shape and agreement between the parts; verification goes on to the Tenant's
 * signature over the embedded attestation and, last, to the delegated key's signature over the
 * transcript.
 */
#include "e2ee/delegated.h"

#include <algorithm>
#include <array>

#include "e2ee/errors.h"
#include "e2ee/grantattest.h"
#include "e2ee/primitives.h"

namespace brev::e2ee {

namespace {

constexpr std::uint8_t kDelegatedTag = 2;
// Goes first into the transcript and so into what gets signed; changing a single character makes
// existing signatures fail to verify.
constexpr std::string_view kDelegatedLabel = "brevane:e2ee:agent-secret-version-signature:v1";

// The Secret types an Agent-made signature may cover ("totp" is not among them).
constexpr std::array<std::string_view, 6> kAgentSecretTypes{"api-key",    "pgp-key", "ssh-key",
                                                            "password",   "passphrase", "config-file"};

std::unexpected<util::Error> refuseDelegated() { return util::Fail(ErrInvalidDelegatedSignature); }

}  // namespace

bool AgentVersionFields::valid() const {
  return CanonicalID(TenantID, "tnt") && CanonicalID(SecretID, "sec") &&
         std::ranges::find(kAgentSecretTypes, SecretType) != kAgentSecretTypes.end() && Version != 0 &&
         CiphertextDigest.size() == kSHA256Size && Context.valid();
}

util::Bytes AgentVersionTranscript(std::uint32_t issuerVersion, ByteView attestation,
                                   const AgentVersionFields& fields) {
  // The access element is the constant kAccessWrite, not the Grant's own Access; that one is still
  // bound through the hash of the attestation carrying it. Order matters, since signer and
  // verifier must produce identical bytes.
  return bind(kDelegatedLabel, {fields.TenantID, fields.SecretID, fields.Version, fields.SecretType, issuerVersion,
                       kAccessWrite, fields.Context.TargetID, fields.Context.IdentityID,
                       fields.Context.AuthMethodID, SHA256(attestation), fields.CiphertextDigest});
}

util::Result<util::Bytes> SignAgentVersion(ByteView seed, ByteView attestation, const AgentVersionFields& fields) {
  auto grant = ParseGrantAttestation(attestation);
  if (!grant || !fields.valid() || fields.TenantID != grant->TenantID) return refuseDelegated();
  // A seed from another Grant is refused here, because its signature would not verify under the
  // delegated key this attestation names.
  if (!grant->covers(fields.Context) || !signingSeedMatches(seed, *grant)) return refuseDelegated();
  auto out = signAgentSignatureFrame(kDelegatedTag, grant->TenantKeyVersion, fields.Context, attestation, seed,
                                     AgentVersionTranscript(grant->TenantKeyVersion, attestation, fields),
                                     kMaxAgentSignatureSize);
  if (!out) return refuseDelegated();
  return std::move(*out);
}

util::Result<AgentSignature> ParseAgentSignature(ByteView signature) {
  auto frame = readAgentSignatureFrame(signature, kDelegatedTag, kMaxAgentSignatureSize, kMaxGrantAttestationSize);
  if (!frame) return refuseDelegated();
  auto grant = ParseGrantAttestation(frame->certificate);
  // The issuer version stands both in the frame and inside the attestation; the two copies must
  // agree before either is used.
  if (!grant || !delegatedAccess(grant->Access) || frame->issuerVersion != grant->TenantKeyVersion) return refuseDelegated();
  if (!grant->covers(frame->context)) return refuseDelegated();
  return AgentSignature{frame->issuerVersion, frame->context, fieldBytes(frame->certificate),
                        fieldBytes(frame->signature)};
}

bool VerifyAgentVersion(ByteView signingPublicKey, ByteView signature, std::uint32_t issuerVersion,
                        const AgentVersionFields& fields) {
  if (!fields.valid()) return false;
  auto sig = ParseAgentSignature(signature);
  if (!sig || sig->Context != fields.Context || sig->IssuerVersion != issuerVersion) return false;
  // Parses the embedded attestation a second time, so that the delegated key used below comes from
  // a copy whose Tenant signature has been checked.
  auto grant = VerifyGrantAttestation(signingPublicKey, sig->Certificate, fields.TenantID, issuerVersion);
  if (!grant || !delegatedAccess(grant->Access) || !grant->covers(fields.Context)) return false;
  return Ed25519Verify(grant->DelegatedSigningPublicKey,
                       AgentVersionTranscript(sig->IssuerVersion, sig->Certificate, fields), sig->Signature);
}

}  // namespace brev::e2ee
