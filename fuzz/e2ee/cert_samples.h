// Well-formed certificates and writer signatures made once from fixed keys, and a way to damage one
// from the fuzzer's bytes: random bytes alone seldom get past a certificate's framing, a damaged valid
// one reaches every check behind it.
#pragma once

#include <cstdint>
#include <string>

#include "e2ee/capability.h"
#include "e2ee/createdchain.h"
#include "e2ee/delegated.h"
#include "e2ee/grantattest.h"
#include "e2ee/keyset.h"
#include "e2ee/keyattest.h"
#include "e2ee/ownersig.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "e2ee/writerkey.h"
#include "fuzz_util.h"

namespace brev::fuzz {

// Prepares inputs for certificate fuzzing: a fixed set of credentials and signatures that belong
// together, and altered copies of them. The constructor of CertSamples works in dependency order:
// IDs and contexts first, then the certificates that name them, then the signatures made under
// those certificates. Samples() hands out the one shared set, and Subject() turns a fuzzer input
// into either raw bytes or a changed copy of a sample, so the set itself stays as built.
inline std::string SampleID(std::string_view kind, char c) { return std::string(kind) + "_" + std::string(32, c); }

struct CertSamples {
  // Members are initialized in declaration order, so each key has to stay above the public keys
  // derived from it.
  util::SecretBytes tenantKey = FixedKey(3);
  util::Bytes tenantPublic = *e2ee::PublicKeyFor(tenantKey);
  util::Bytes signingPublic = *e2ee::SigningPublicKey(tenantKey);
  util::SecretBytes agentKey = FixedKey(5);
  util::Bytes agentPublic = *e2ee::PublicKeyFor(agentKey);
  std::string tenant = SampleID("tnt", 'a');
  std::string agent = SampleID("agt", 'b');
  std::string secret = SampleID("sec", 'c');
  // The tenant key's version differs from the 1 used for the agent key and the secret, so mixing
  // them up changes the result.
  std::uint32_t version = 2;
  util::SecretBytes writerSeed = FixedKey(9);
  util::SecretBytes delegatedSeed = FixedKey(11);
  util::SecretBytes targetSeed = FixedKey(13);

  util::Bytes grantAttestation, grantSeed, writerCertificate, keyAttestation;
  util::Bytes capability, freeCapability, createdGrant, freeCreatedGrant;
  e2ee::AgentWriteContext context, createdContext, freeContext;
  util::Bytes ciphertext{'s', 'e', 'a', 'l', 'e', 'd'};
  util::Bytes ownerSignature, delegatedSignature, writerSignature, createdSignature, freeCreatedSignature;

  // Carries the ciphertext's SHA-256, whereas the owner's signature below is given the ciphertext
  // itself.
  e2ee::AgentVersionFields Fields(const e2ee::AgentWriteContext& ctx) const {
    return {tenant, secret, "password", 1, e2ee::SHA256(ciphertext), ctx};
  }

  CertSamples() {
    // Set first because the grant attestation takes its TargetID and makeChain reuses its identity
    // and auth method.
    context = {SampleID("tgt", 'd'), SampleID("idn", 'e'), SampleID("am", 'f')};
    e2ee::GrantAttestation g{tenant, version, tenantPublic, SampleID("grant", 'g'), agent, 1, agentPublic,
                             context.TargetID, "", "write", 0, {}};
    auto issued = *e2ee::IssueGrantAttestation(tenantKey, g);
    grantAttestation = issued.attestation;
    // This seed comes out of the issuing call, not from a fixed key, and later signs
    // delegatedSignature.
    grantSeed.assign(issued.seed.begin(), issued.seed.end());

    writerCertificate = *e2ee::IssueAgentWriterCertificate(
        tenantKey, {tenant, version, tenantPublic, agent, 1, agentPublic, *e2ee::Ed25519PublicKey(writerSeed)});
    keyAttestation = *e2ee::IssueAgentKeyAttestation(tenantKey, {tenant, version, tenantPublic, agent, 1, agentPublic});

    // Builds a chain of three keys: the tenant key issues the capability, which names
    // delegatedSeed's public key; delegatedSeed issues the created grant, which names targetSeed's
    // public key; targetSeed then signs the version.
    auto makeChain = [&](std::string_view mode, util::Bytes& capOut, util::Bytes& grantOut,
                         e2ee::AgentWriteContext& ctxOut) {
      e2ee::CreateCapability cap{tenant, version, tenantPublic, SampleID("cap", 'h'), agent, 1, agentPublic,
                                 std::string(mode), 0, *e2ee::Ed25519PublicKey(delegatedSeed)};
      capOut = *e2ee::IssueCreateCapability(tenantKey, cap);
      e2ee::CreatedGrant cg;
      cg.TenantID = tenant;
      cg.TenantKeyVersion = version;
      cg.CapabilityID = cap.CapabilityID;
      // Taken over the issued capability, so it must follow that call; both IDs below are derived
      // from this digest and the nonce.
      cg.CapabilityDigest = e2ee::SHA256(capOut);
      cg.ManifestDigest = util::Bytes(32, 0x5a);
      cg.Nonce = util::Bytes(32, 0x77);
      cg.GrantID = *e2ee::DeriveCreatedID(tenant, cap.CapabilityID, cg.CapabilityDigest, "grant", cg.Nonce, 0);
      cg.TargetID = *e2ee::DeriveCreatedID(tenant, cap.CapabilityID, cg.CapabilityDigest, "tgt", cg.Nonce, 0);
      cg.AgentID = agent;
      cg.AgentKeyVersion = 1;
      cg.AgentPublicKey = agentPublic;
      cg.Access = std::string(e2ee::storedAccess(mode));
      cg.TargetWriterPublicKey = *e2ee::Ed25519PublicKey(targetSeed);
      grantOut = *e2ee::IssueCreatedGrant(delegatedSeed, cg);
      // The target is the derived one, so a signature over this context matches the created grant
      // rather than the write grant above.
      ctxOut = {cg.TargetID, context.IdentityID, context.AuthMethodID};
    };
    makeChain("supervised", capability, createdGrant, createdContext);
    makeChain("free", freeCapability, freeCreatedGrant, freeContext);

    ownerSignature = *e2ee::SignSecretVersion(tenantKey, version, "write", {tenant, secret, 1, "password", ciphertext});
    delegatedSignature = *e2ee::SignAgentVersion(grantSeed, grantAttestation, Fields(context));
    writerSignature = *e2ee::SignAgentWriterVersion(writerSeed, writerCertificate, Fields(context));
    createdSignature = *e2ee::SignCreatedVersion(targetSeed, capability, createdGrant, Fields(createdContext));
    auto freeFields = Fields(freeContext);
    // Assembled from a raw signature over the transcript, with the same targetSeed that the free
    // grant names.
    freeCreatedSignature = e2ee::assembleCreatedSignature(
        version, freeContext, freeCapability, freeCreatedGrant,
        *e2ee::Ed25519Sign(targetSeed, e2ee::CreatedVersionTranscript(version, freeCapability, freeCreatedGrant,
                                                                      freeFields)));
  }
};

inline const CertSamples& Samples() {
  // Built on the first call and reused for every later input, so issuing and signing are not
  // repeated per run.
  static const CertSamples samples;
  return samples;
}

// The bytes under test: with the first input byte even, the rest of the input as it is; otherwise one
// of the samples, damaged by (position, xor) pairs from the input and cut or lengthened by one byte.
inline util::Bytes Subject(std::span<const std::uint8_t> data, std::initializer_list<const util::Bytes*> samples) {
  Reader r{data};
  std::uint8_t mode = r.Byte();
  if (mode % 2 == 0) return util::Bytes(r.rest.begin(), r.rest.end());
  // Mode 3 gives 3 / 2 = 1, the second of two samples; mode 5 gives 2 % 2 = 0, the first. The list
  // must not be empty.
  const util::Bytes& base = **(samples.begin() + (mode / 2) % samples.size());
  util::Bytes out = base;
  // Values other than 1 and 2 keep the length.
  std::uint8_t cut = r.Byte();
  if (cut == 1 && !out.empty()) out.pop_back();
  if (cut == 2) out.push_back(r.Byte());
  // Each edit uses three bytes, two for the position and one for the xor; one or two left over are
  // ignored. The modulo keeps the position inside the copy, and the empty check keeps its divisor
  // from being zero. An xor of 0 changes nothing, so a sample can also come through intact.
  while (r.rest.size() >= 3 && !out.empty()) {
    std::size_t pos = (std::size_t{r.Byte()} << 8 | r.Byte()) % out.size();
    out[pos] ^= r.Byte();
  }
  return out;
}

}  // namespace brev::fuzz
