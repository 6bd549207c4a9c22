// Claim material: the claim key binding the claiming human's browser makes (checked here), and the
// Agent key pin and write-scope seals the owner Agent makes under keys derived from the Tenant key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "e2ee/encoding.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kSealSize = 37;
inline constexpr std::uint8_t kSealAgentKeyPin = 1;
inline constexpr std::uint8_t kSealWriteScope = 2;

// What the claim key binding binds.
struct ClaimBindingFields {
  std::string TenantID;
  std::string HumanID;
  std::string TicketID;
  std::uint32_t TenantKeyVersion = 0;
  util::Bytes HumanPublicKey;   // 32 bytes, not all zero
  util::Bytes TenantPublicKey;  // 32 bytes, not all zero

  util::Bytes transcript() const;
};

// The 37-byte seal that this Agent id has this X25519 public key in this Tenant Key version.
util::Result<util::Bytes> SealAgentKeyPin(ByteView tenantPrivateKey, std::string_view tenantID,
                                          std::uint32_t tenantKeyVersion, std::string_view agentID,
                                          ByteView agentPublicKey);
// The 37-byte seal that this Agent may write this Target (and login; empty for every login).
util::Result<util::Bytes> SealWriteScope(ByteView tenantPrivateKey, std::string_view tenantID,
                                         std::uint32_t tenantKeyVersion, std::string_view agentID,
                                         std::string_view targetID, std::string_view identityID);
// HMAC-SHA256 of the fields' transcript under the 32-byte claim secret.
util::Result<util::Bytes> ClaimKeyBinding(ByteView claimSecret, const ClaimBindingFields& fields);
// Whether binding is exactly the claim key binding of the fields; every failure is false.
bool VerifyClaimKeyBinding(ByteView claimSecret, ByteView binding, const ClaimBindingFields& fields);

util::Result<util::SecretBytes> tenantMACKey(ByteView tenantPrivateKey, std::string_view keyLabel);
util::Result<util::Bytes> sealed(ByteView tenantPrivateKey, std::string_view keyLabel,
                                 std::uint32_t tenantKeyVersion, ByteView message);

}  // namespace brev::e2ee
