// Delegated Agent version signatures (tag 2): an Agent writing under a write Grant signs the version with
// the Grant's delegated key; the signature names the write context and embeds the Grant attestation.
// Also what every Agent-made version signature binds (AgentVersionFields).
#pragma once

#include <cstdint>
#include <string>

#include "e2ee/certificate.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kMaxAgentSignatureSize = 2048;

// What an Agent-made version signature binds.
struct AgentVersionFields {
  std::string TenantID;
  std::string SecretID;
  std::string SecretType;  // "api-key", "pgp-key", "ssh-key", "password", "passphrase" or "config-file"
  std::uint32_t Version = 0;
  util::Bytes CiphertextDigest;  // SHA-256 of the sealed payload
  AgentWriteContext Context;

  bool valid() const;
};

// A parsed tag-2 signature.
struct AgentSignature {
  std::uint32_t IssuerVersion = 0;
  AgentWriteContext Context;
  util::Bytes Certificate;  // the embedded Grant attestation
  util::Bytes Signature;    // 64 bytes
};

// Signs with the delegated seed of a write Grant; the seed stays the caller's.
util::Result<util::Bytes> SignAgentVersion(ByteView seed, ByteView attestation, const AgentVersionFields& fields);

// The shape, the embedded attestation's shape and its fit to the context; no signature is checked.
util::Result<AgentSignature> ParseAgentSignature(ByteView signature);

// Well formed, fits the fields, embeds an attestation the Tenant signed under this version, and the
// delegated key's signature verifies.
bool VerifyAgentVersion(ByteView signingPublicKey, ByteView signature, std::uint32_t issuerVersion,
                        const AgentVersionFields& fields);

util::Bytes AgentVersionTranscript(std::uint32_t issuerVersion, ByteView attestation,
                                   const AgentVersionFields& fields);

}  // namespace brev::e2ee
