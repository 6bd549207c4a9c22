// Owner version signatures (tag 1, made with the Tenant signing key), signing links (the signing key of
// one Tenant key version vouching for the next), and the one entry that reads and verifies a writer
// signature of any kind: owner (0x01), created chain (0x03), Agent writer key (0x04), else delegated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "e2ee/certificate.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kOwnerSignatureSize = 70;
inline constexpr std::size_t kSigningLinkSize = 65;

// "write" (code 0) or "migration" (code 1).
using SignatureOrigin = std::string;
inline constexpr std::string_view kOriginWrite = "write";
inline constexpr std::string_view kOriginMigration = "migration";

// The version an owner signature covers.
struct SignedVersion {
  std::string TenantID;
  std::string SecretID;
  std::int64_t Version = 0;
  std::string SecretType;
  util::Bytes Ciphertext;  // the sealed payload as stored

  util::Bytes Transcript(std::int64_t signerVersion, std::string_view origin) const;
};

struct SigningLinkFields {
  std::string TenantID;
  std::int64_t PreviousVersion = 0;
  util::Bytes PreviousSigningPublicKey;
  std::int64_t Version = 0;
  util::Bytes SigningPublicKey;
  util::Bytes TenantPublicKey;

  util::Bytes Transcript() const;
};

// What a reader knows of the version whose writer signature it checks.
struct WriterVersionFields {
  std::string TenantID;
  std::string SecretID;
  std::int64_t Version = 0;
  std::string SecretType;
  util::Bytes Ciphertext;
  AgentWriteContext Context;
};

struct WriterSignatureHeader {
  SignatureOrigin origin;
  std::uint32_t issuerVersion = 0;
};

util::Result<util::Bytes> SignSecretVersion(ByteView tenantPrivateKey, std::int64_t signerVersion,
                                            std::string_view origin, const SignedVersion& version);

// The header of an owner signature, unverified.
std::optional<WriterSignatureHeader> ReadSecretVersionSignature(ByteView signature);

bool VerifySecretVersionSignature(ByteView signingPublicKey, ByteView signature, const SignedVersion& version);

// Makes the link by which the signing key of the previous version vouches for the next (the owner
// side's step), with the previous version's Tenant private key.
util::Result<util::Bytes> SignSigningLink(ByteView previousTenantPrivateKey, const SigningLinkFields& fields);

bool VerifySigningLink(ByteView link, std::string_view tenantID, std::int64_t previousVersion,
                       ByteView previousSigningPublicKey, std::int64_t version, ByteView signingPublicKey,
                       ByteView tenantPublicKey);

// Which Tenant key version a writer signature of any kind claims, without verifying it.
std::optional<WriterSignatureHeader> ReadWriterSignature(ByteView signature);

// The signature reads, claims exactly the expected issuer version, and verifies for these fields.
bool VerifyWriterVersion(ByteView signingPublicKey, ByteView signature, std::uint32_t expectedVersion,
                         const WriterVersionFields& fields);

}  // namespace brev::e2ee
