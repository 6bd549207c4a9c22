/*
 * Signs, parses and verifies version signatures that carry their own authority: a create
 * capability and a created Grant travel inside the signature. Trust runs from the Tenant signing
 * key through those two certificates to the writer key named in the Grant, and that key checks the
 * version signature. The same Grant also governs how the writer's seed is wrapped for an Agent and
 * opened again. Parsing alone proves structure and linkage; the signatures are checked by the
 * verify and open functions.
 */
#include "e2ee/createdchain.h"

#include <algorithm>

#include "e2ee/errors.h"
#include "e2ee/wrap.h"
#include "e2ee/primitives.h"

namespace brev::e2ee {

namespace {

constexpr std::uint8_t kCreatedSignatureTag = 3;
constexpr std::size_t kHeaderSize = 5;  // tag and issuer version
constexpr std::string_view kCreatedSignatureLabel = "brevane:e2ee:created-secret-version-signature:v1";
constexpr std::string_view kCreatedSeedWrapLabel = "brevane:e2ee:created-target-writer-seed-wrap:v1";

// Every failed check returns the same error, so callers cannot tell which one refused the input.
std::unexpected<util::Error> refuseCreatedSignature() { return util::Fail(ErrInvalidCreatedSignature); }
std::unexpected<util::Error> refuseCreatedGrant() { return util::Fail(ErrInvalidCreatedGrant); }

}  // namespace

// The certificates enter as SHA-256 digests, so swapping either one, even for another valid
// certificate, breaks the signature. Signer and verifier both build the message here and have to
// pass identical bytes.
util::Bytes CreatedVersionTranscript(std::uint32_t issuerVersion, ByteView capability, ByteView grant,
                                     const AgentVersionFields& fields) {
  return bind(kCreatedSignatureLabel, {fields.TenantID, fields.SecretID, fields.Version, fields.SecretType, issuerVersion,
                       fields.Context.TargetID, fields.Context.IdentityID, fields.Context.AuthMethodID,
                       SHA256(capability), SHA256(grant), fields.CiphertextDigest});
}

// Ties a wrapped seed to the exact Grant bytes; wrapping and opening both use this value, so the
// Grant has to be kept byte for byte.
util::Bytes createdTargetSeedWrapInfo(ByteView grant) { return bind(kCreatedSeedWrapLabel, {SHA256(grant)}); }

util::Bytes assembleCreatedSignature(std::uint32_t issuerVersion, const AgentWriteContext& ctx, ByteView capability,
                                     ByteView grant, ByteView signature) {
  util::Bytes out;
  // 21 is the 5-byte header, three 4-byte id lengths and two 2-byte certificate lengths.
  out.reserve(21 + ctx.TargetID.size() + ctx.IdentityID.size() + ctx.AuthMethodID.size() + capability.size() +
              grant.size() + signature.size());
  out.push_back(kCreatedSignatureTag);
  appendU32(out, issuerVersion);
  appendWriteContext(out, ctx);
  appendU16(out, static_cast<std::uint16_t>(capability.size()));
  appendBytes(out, capability);
  appendU16(out, static_cast<std::uint16_t>(grant.size()));
  appendBytes(out, grant);
  appendBytes(out, signature);
  return out;
}

// Runs the linkage checks before signing, so a mismatched capability, Grant or set of fields
// yields no signature. The issuer version comes from the capability, not from the caller.
util::Result<util::Bytes> SignCreatedVersion(ByteView seed, ByteView capability, ByteView grant,
                                             const AgentVersionFields& fields) {
  auto cap = ParseCreateCapability(capability);
  if (!cap) return refuseCreatedSignature();
  auto g = ParseCreatedGrant(grant);
  if (!g || !linkGrantToCapability(capability, *cap, *g)) return refuseCreatedSignature();
  if (!fields.valid() || fields.TenantID != cap->TenantID || fields.Context.TargetID != g->TargetID) {
    return refuseCreatedSignature();
  }
  // A seed for any other key would give a signature that fails under the writer key the Grant
  // names.
  if (!seedMatches(seed, g->TargetWriterPublicKey)) return refuseCreatedSignature();

  auto signature = Ed25519Sign(seed, CreatedVersionTranscript(cap->TenantKeyVersion, capability, grant, fields));
  if (!signature) return refuseCreatedSignature();
  util::Bytes out = assembleCreatedSignature(cap->TenantKeyVersion, fields.Context, capability, grant, *signature);
  if (out.size() > kMaxCreatedSignatureSize) return refuseCreatedSignature();
  return out;
}

// freeAdmitted goes unchanged to both the capability parser and the link check, so the two apply
// the same rule. The certificates and signature are copied into the result, which therefore does
// not depend on the input buffer for them.
util::Result<CreatedSignature> parseCreatedSignature(ByteView signature, bool freeAdmitted) {
  if (signature.size() < kHeaderSize || signature.size() > kMaxCreatedSignatureSize || signature[0] != kCreatedSignatureTag) {
    return refuseCreatedSignature();
  }
  auto read = readFields(signature.subspan(kHeaderSize), 3);
  if (!read) return refuseCreatedSignature();
  CreatedSignature out;
  out.IssuerVersion = readU32(signature.subspan(1, 4));
  out.Context = writeContextOf(read->fields);
  if (!out.Context.valid()) return refuseCreatedSignature();

  ByteView rest = read->rest;
  if (rest.size() < 2) return refuseCreatedSignature();
  std::size_t c = readU16(rest);
  rest = rest.subspan(2);
  // The extra 2 guarantees that the Grant's length can be read once the capability is cut off.
  if (c > kMaxCreateCapabilitySize || rest.size() < c + 2) return refuseCreatedSignature();
  ByteView capability = rest.first(c);
  rest = rest.subspan(c);
  std::size_t g = readU16(rest);
  rest = rest.subspan(2);
  // Equality leaves no room for trailing bytes. With c = 300 and g = 400, the part after the
  // context is 2 + 300 + 2 + 400 + 64 = 768 bytes.
  if (g > kMaxCreatedGrantSize || rest.size() != g + kCertificateSignatureSize) return refuseCreatedSignature();
  ByteView grant = rest.first(g);

  auto cap = parseCreateCapability(capability, freeAdmitted);
  if (!cap) return refuseCreatedSignature();
  auto parsedGrant = ParseCreatedGrant(grant);
  if (!parsedGrant || out.IssuerVersion != cap->TenantKeyVersion) return refuseCreatedSignature();
  if (!linkGrant(capability, *cap, *parsedGrant, freeAdmitted)) return refuseCreatedSignature();
  if (parsedGrant->TargetID != out.Context.TargetID) return refuseCreatedSignature();

  out.Certificate = fieldBytes(capability);
  out.Assignment = fieldBytes(grant);
  out.Signature = fieldBytes(rest.subspan(g));
  out.capability = std::move(*cap);
  out.grant = std::move(*parsedGrant);
  return out;
}

util::Result<CreatedSignature> ParseStoredCreatedSignature(ByteView signature) {
  return parseCreatedSignature(signature, true);
}

// Compares the caller's context and version with the parsed ones before any signature is checked.
// The certificate chain is then verified under the Tenant signing key, and only a writer key from
// that verified chain is used for the final check.
bool VerifyCreatedVersion(ByteView signingPublicKey, ByteView signature, std::uint32_t version,
                          const AgentVersionFields& fields) {
  if (!fields.valid()) return false;
  auto sig = ParseStoredCreatedSignature(signature);
  if (!sig || sig->Context != fields.Context || sig->IssuerVersion != version) return false;
  auto chain = verifyCreatedGrant(signingPublicKey, sig->Certificate, sig->Assignment, fields.TenantID, version, true);
  if (!chain || chain->second.TargetID != fields.Context.TargetID) return false;
  return Ed25519Verify(chain->second.TargetWriterPublicKey,
                       CreatedVersionTranscript(sig->IssuerVersion, sig->Certificate, sig->Assignment, fields),
                       sig->Signature);
}

// Checks the seed against the Grant's writer key first, so a seed that OpenCreatedTargetSeed would
// refuse is never wrapped. The recipient is the Agent key in the Grant.
util::Result<util::Bytes> WrapCreatedTargetSeed(ByteView seed, ByteView grant) {
  auto g = ParseCreatedGrant(grant);
  if (!g || !seedMatches(seed, g->TargetWriterPublicKey)) return refuseCreatedGrant();
  return Wrap(g->AgentPublicKey, createdTargetSeedWrapInfo(grant), seed);
}

// Unwrapping comes last, after the chain, the Grant id, the Agent's id and key, and the expiry
// have all passed. The Agent key is compared with the one derived from agentPrivateKey, so a Grant
// for another key is refused before decryption is tried.
util::Result<util::SecretBytes> OpenCreatedTargetSeed(ByteView agentPrivateKey, ByteView signingPublicKey,
                                                      ByteView capability, const CreatedSeedRequest& request) {
  auto own = PublicKeyFor(agentPrivateKey);
  if (!own) return refuseCreatedGrant();
  auto chain = VerifyCreatedGrant(signingPublicKey, capability, request.Grant, request.TenantID,
                                  request.TenantKeyVersion);
  if (!chain) return refuseCreatedGrant();
  const CreatedGrant& g = chain->second;
  if (g.GrantID != request.GrantID || g.AgentID != request.AgentID || !std::ranges::equal(g.AgentPublicKey, *own)) {
    return refuseCreatedGrant();
  }
  if (!inForce(g.ExpiresAtMillis, request.NowMillis)) return refuseCreatedGrant();
  auto seed = Unwrap(agentPrivateKey, createdTargetSeedWrapInfo(request.Grant), request.SeedWrap);
  // A refused seed wipes itself when the buffer goes.
  if (!seed || !seedMatches(*seed, g.TargetWriterPublicKey)) return refuseCreatedGrant();
  return std::move(*seed);
}

}  // namespace brev::e2ee
