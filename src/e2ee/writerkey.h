// Agent writer keys: an Ed25519 key the Tenant hands to one Agent for signing what it saves, on any
// Target. The Tenant certifies it (tag 1, 8 fields); its seed travels as a key wrap bound to the
// certificate's hash; the Agent signs versions with it in tag-4 signatures that embed the certificate.
//
// Certificate and seed refusals are ErrInvalidAgentWriterKey; signature refusals are
// ErrInvalidDelegatedSignature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "e2ee/certificate.h"
#include "e2ee/delegated.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kMaxAgentWriterCertificateSize = 512;
inline constexpr std::size_t kMaxAgentWriterSignatureSize = 1024;

struct AgentWriterCertificate {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  util::Bytes TenantPublicKey;  // X25519
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;  // always 1
  util::Bytes AgentPublicKey;         // X25519
  util::Bytes WriterPublicKey;        // Ed25519

  bool valid() const;
  // The certificate's body and what the Tenant signs.
  util::Bytes Transcript() const;
};

// A parsed tag-4 signature.
struct AgentWriterSignature {
  std::uint32_t IssuerVersion = 0;
  AgentWriteContext Context;
  util::Bytes Certificate;
  util::Bytes Signature;
  AgentWriterCertificate Writer;
};

// Issues a certificate for a writer key with the Tenant private key (the owner side's step; the vault's
// owner normally does this in the browser).
util::Result<util::Bytes> IssueAgentWriterCertificate(ByteView tenantPrivateKey, const AgentWriterCertificate& cert);

// Shape and field rules, without the Tenant's signature.
util::Result<AgentWriterCertificate> ParseAgentWriterCertificate(ByteView certificate);

util::Result<AgentWriterCertificate> VerifyAgentWriterCertificate(ByteView signingPublicKey, ByteView certificate,
                                                                  std::string_view tenantID, std::uint32_t version);

// Wraps a writer seed to the certified Agent (the owner side's step).
util::Result<util::Bytes> WrapAgentWriterKey(ByteView seed, ByteView signingPublicKey, ByteView certificate,
                                             std::string_view tenantID, std::uint32_t version);

// Opens the writer seed certified for this Agent under the pinned signing key and version.
util::Result<util::SecretBytes> OpenAgentWriterKey(ByteView agentPrivateKey, ByteView signingPublicKey,
                                                   ByteView certificate, ByteView seedWrap, std::string_view tenantID,
                                                   std::string_view agentID, std::uint32_t version);

util::Bytes AgentWriterSeedWrapInfo(ByteView certificate);

util::Result<util::Bytes> SignAgentWriterVersion(ByteView seed, ByteView certificate,
                                                 const AgentVersionFields& fields);

util::Result<AgentWriterSignature> ParseAgentWriterSignature(ByteView signature);

// The verified certificate, or nullopt.
std::optional<AgentWriterCertificate> VerifyAgentWriterVersion(ByteView signingPublicKey, ByteView signature,
                                                               std::uint32_t issuerVersion,
                                                               const AgentVersionFields& fields);

util::Bytes AgentWriterVersionTranscript(std::uint32_t issuerVersion, ByteView certificate,
                                         const AgentVersionFields& fields);

}  // namespace brev::e2ee
