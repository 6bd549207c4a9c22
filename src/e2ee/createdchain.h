// Created-chain version signatures (tag 3): an Agent writing on a Target it created under a Create
// capability signs with the created Grant's target writer key; the signature embeds the capability and
// the created Grant so that a reader holding only the vault signing key verifies the whole chain.
// Also the opening of the target writer seed.
#pragma once

#include <cstdint>
#include <string>

#include "e2ee/capability.h"
#include "e2ee/certificate.h"
#include "e2ee/delegated.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kMaxCreatedSignatureSize = 2048;

struct CreatedSignature {
  std::uint32_t IssuerVersion = 0;
  AgentWriteContext Context;
  util::Bytes Certificate;  // the embedded capability
  util::Bytes Assignment;   // the embedded created Grant
  util::Bytes Signature;    // 64 bytes
  CreateCapability capability;
  CreatedGrant grant;
};

struct CreatedSeedRequest {
  util::Bytes Grant;     // the created Grant
  util::Bytes SeedWrap;  // the target seed wrap
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  std::string GrantID;
  std::string AgentID;
  std::int64_t NowMillis = 0;
};

util::Result<util::Bytes> SignCreatedVersion(ByteView seed, ByteView capability, ByteView grant,
                                             const AgentVersionFields& fields);

util::Result<CreatedSignature> parseCreatedSignature(ByteView signature, bool freeAdmitted);
util::Result<CreatedSignature> ParseStoredCreatedSignature(ByteView signature);

bool VerifyCreatedVersion(ByteView signingPublicKey, ByteView signature, std::uint32_t version,
                          const AgentVersionFields& fields);

// Wraps a target writer seed to the created Grant's Agent (the issuing side's step).
util::Result<util::Bytes> WrapCreatedTargetSeed(ByteView seed, ByteView grant);

util::Result<util::SecretBytes> OpenCreatedTargetSeed(ByteView agentPrivateKey, ByteView signingPublicKey,
                                                      ByteView capability, const CreatedSeedRequest& request);

// tag 3 || issuer version || context ids || u16 length || capability || u16 length || Grant || signature.
util::Bytes assembleCreatedSignature(std::uint32_t issuerVersion, const AgentWriteContext& ctx, ByteView capability,
                                     ByteView grant, ByteView signature);

util::Bytes CreatedVersionTranscript(std::uint32_t issuerVersion, ByteView capability, ByteView grant,
                                     const AgentVersionFields& fields);

util::Bytes createdTargetSeedWrapInfo(ByteView grant);

}  // namespace brev::e2ee
