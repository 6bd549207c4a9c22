// Agent key attestations: the Tenant's signed statement that one Agent holds one X25519 public key
// (key version 1) under one Tenant key version (tag 1, 7 fields). Every refusal is
// ErrInvalidAgentKeyAttestation.
#pragma once

#include <cstdint>
#include <string>

#include "e2ee/certificate.h"
#include "util/error.h"

namespace brev::e2ee {

inline constexpr std::size_t kMaxAgentKeyAttestationSize = 512;

struct AgentKeyAttestation {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  util::Bytes TenantPublicKey;  // X25519
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;  // always 1
  util::Bytes AgentPublicKey;         // X25519

  bool valid() const;
  util::Bytes Transcript() const;
};

// Issues an attestation with the Tenant private key (the owner side's step).
util::Result<util::Bytes> IssueAgentKeyAttestation(ByteView tenantPrivateKey, const AgentKeyAttestation& att);

util::Result<AgentKeyAttestation> ParseAgentKeyAttestation(ByteView attestation);

// A well-formed attestation that the Tenant signed under this version for this Tenant. The caller decides
// which Agent and key it must name.
util::Result<AgentKeyAttestation> VerifyAgentKeyAttestation(ByteView signingPublicKey, ByteView attestation,
                                                            std::string_view tenantID, std::uint32_t version);

}  // namespace brev::e2ee
