// Create capabilities (tag 4, signed by the Tenant signing key): permission for one Agent to create
// Targets. Created Grants (tag 5, signed by the capability's delegated key): a write Grant of that Agent
// on one Target whose id, like the Grant's own, is derived from the capability and a nonce.
//
// Mode "supervised" (created Grants "supervised-write") is always admitted; mode "free" (created Grants
// "write") only when a stored version is read and verified, never for anything that signs or opens a seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "e2ee/certificate.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kMaxCreateCapabilitySize = 512;
inline constexpr std::size_t kMaxCreatedGrantSize = 640;

inline constexpr std::string_view kModeSupervised = "supervised";
inline constexpr std::string_view kModeFree = "free";

// "supervised-write" for "supervised", else empty (refused).
std::string_view CreatedAccess(std::string_view mode);
// "write" for "free", else what CreatedAccess gives.
std::string_view storedAccess(std::string_view mode);
std::string_view accessFor(std::string_view mode, bool freeAdmitted);

struct CreateCapability {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  util::Bytes TenantPublicKey;  // X25519
  std::string CapabilityID;
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;  // exactly 1
  util::Bytes AgentPublicKey;         // X25519
  std::string Mode;
  std::int64_t ExpiresAtMillis = 0;
  util::Bytes DelegatedSigningPublicKey;  // Ed25519: signs the created Grants

  bool validFor(bool freeAdmitted) const;
  util::Bytes Transcript() const;
};

struct CreatedGrant {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  std::string CapabilityID;
  util::Bytes CapabilityDigest;  // SHA-256 of the whole capability certificate
  util::Bytes ManifestDigest;    // 32 bytes, bound but not interpreted
  util::Bytes Nonce;             // 32 bytes, not all zero
  std::string GrantID;           // derived ("grant", index 0)
  std::string TargetID;          // derived ("tgt", index 0)
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;  // exactly 1
  util::Bytes AgentPublicKey;
  std::string Access;  // "write" or "supervised-write"
  std::int64_t ExpiresAtMillis = 0;
  util::Bytes TargetWriterPublicKey;  // Ed25519

  bool valid() const;
  util::Bytes Transcript() const;
};

// The id of a resource created under a capability: kind "_" and 32 lower-case base32 characters.
util::Result<std::string> DeriveCreatedID(std::string_view tenantID, std::string_view capabilityID,
                                          ByteView capabilityDigest, std::string_view kind, ByteView nonce,
                                          std::int64_t index);

// Issues a capability with the Tenant private key (the owner side's step).
util::Result<util::Bytes> IssueCreateCapability(ByteView tenantPrivateKey, const CreateCapability& cap);
// Issues a created Grant with the capability's delegated seed (the holder of that key does this); the
// Grant's digest fields, ids and Tenant key version are the caller's to fill.
util::Result<util::Bytes> IssueCreatedGrant(ByteView delegatedSeed, const CreatedGrant& grant);

util::Result<CreateCapability> parseCreateCapability(ByteView certificate, bool freeAdmitted);
util::Result<CreateCapability> ParseCreateCapability(ByteView certificate);
util::Result<CreateCapability> verifyCreateCapability(ByteView signingPublicKey, ByteView certificate,
                                                      std::string_view tenantID, std::uint32_t version,
                                                      bool freeAdmitted);

util::Result<CreatedGrant> ParseCreatedGrant(ByteView grant);

bool linkGrant(ByteView certificate, const CreateCapability& cap, const CreatedGrant& grant, bool freeAdmitted);
bool linkGrantToCapability(ByteView certificate, const CreateCapability& cap, const CreatedGrant& grant);

using VerifiedCreatedGrant = std::pair<CreateCapability, CreatedGrant>;
util::Result<VerifiedCreatedGrant> verifyCreatedGrant(ByteView signingPublicKey, ByteView certificate,
                                                      ByteView grant, std::string_view tenantID,
                                                      std::uint32_t version, bool freeAdmitted);
util::Result<VerifiedCreatedGrant> VerifyCreatedGrant(ByteView signingPublicKey, ByteView certificate,
                                                      ByteView grant, std::string_view tenantID,
                                                      std::uint32_t version);

}  // namespace brev::e2ee
