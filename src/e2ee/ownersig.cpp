/*
 * Signs and verifies the signatures that tie a secret version to a Tenant key, and the links by
 * which one signing key vouches for the next. Signing derives an Ed25519 seed from the Tenant
 * private key, signs a labelled transcript and puts a short header in front; verifying rebuilds
 * the same transcript and checks the remaining bytes. The writer functions use the first byte to
 * choose between the owner format built here and the formats parsed elsewhere. Reading a header
 * proves nothing by itself; only the verify functions check a signature.
 */
#include "e2ee/ownersig.h"

#include <algorithm>
#include <limits>

#include "e2ee/createdchain.h"
#include "e2ee/delegated.h"
#include "e2ee/primitives.h"
#include "e2ee/keyset.h"
#include "e2ee/writerkey.h"
#include "util/format.h"

namespace brev::e2ee {

namespace {

constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kOwnerTag = 1;
constexpr std::uint8_t kCreatedTag = 3;
constexpr std::uint8_t kWriterKeyTag = 4;
// The same value as kOwnerTag, but the two are told apart by length (65 against 70 bytes) and by
// transcript label.
constexpr std::uint8_t kLinkTag = 1;
// Tag, origin code and four-byte signer version: 1 + 1 + 4. The 64-byte signature after them
// brings the total to kOwnerSignatureSize, 70.
constexpr std::size_t kOwnerHeaderSize = 6;
constexpr std::string_view kSecretVersionLabel = "brevane:e2ee:secret-version-signature:v1";
constexpr std::string_view kLinkLabel = "brevane:e2ee:tenant-signing-link:v1";

// The origin's one-byte code, or nullopt for an origin that is neither.
std::optional<std::uint8_t> originCode(std::string_view origin) {
  if (origin == kOriginWrite) return 0;
  if (origin == kOriginMigration) return 1;
  return std::nullopt;
}

}  // namespace

// Signer and verifier both get their bytes here, so the field order is part of the format. The
// ciphertext enters as its SHA-256 digest; signerVersion and origin are arguments because they
// travel in the signature header.
util::Bytes SignedVersion::Transcript(std::int64_t signerVersion, std::string_view origin) const {
  return bind(kSecretVersionLabel, {TenantID, SecretID, Version, SecretType, signerVersion, origin, SHA256(Ciphertext)});
}

util::Bytes SigningLinkFields::Transcript() const {
  return bind(kLinkLabel,
              {TenantID, PreviousVersion, PreviousSigningPublicKey, Version, SigningPublicKey, TenantPublicKey});
}

util::Result<util::Bytes> SignSecretVersion(ByteView tenantPrivateKey, std::int64_t signerVersion,
                                            std::string_view origin, const SignedVersion& version) {
  auto code = originCode(origin);
  if (!code) return util::Fail(util::Errorf("e2ee: unknown signature origin %q", origin));
  // Must come before the cast below: the header has four bytes for the version, so 4294967296
  // would be written as 0 while the transcript was given the full number.
  if (signerVersion < 0 || signerVersion > kMaxU32) {
    return util::Fail(util::Errorf("e2ee: signer version %d out of range", signerVersion));
  }
  auto seed = SigningSeed(tenantPrivateKey);
  if (!seed) return util::Fail(seed.error());
  auto signature = Ed25519Sign(*seed, version.Transcript(signerVersion, origin));
  if (!signature) return util::Fail(signature.error());
  util::Bytes out;
  out.reserve(kOwnerSignatureSize);
  out.push_back(kOwnerTag);
  out.push_back(*code);
  appendU32(out, static_cast<std::uint32_t>(signerVersion));
  appendBytes(out, *signature);
  return out;
}

std::optional<WriterSignatureHeader> ReadSecretVersionSignature(ByteView signature) {
  // The exact length makes the fixed offsets valid. Refusing codes above 1 lets the next statement
  // read any code but 0 as migration.
  if (signature.size() != kOwnerSignatureSize || signature[0] != kOwnerTag || signature[1] > 1) return std::nullopt;
  return WriterSignatureHeader{std::string(signature[1] == 0 ? kOriginWrite : kOriginMigration),
                               readU32(signature.subspan(2, 4))};
}

// Version and origin are taken from the signature's own header and fed back into the transcript.
// The version is not compared with an expected one here; VerifyWriterVersion does that before it
// calls this.
bool VerifySecretVersionSignature(ByteView signingPublicKey, ByteView signature, const SignedVersion& version) {
  auto header = ReadSecretVersionSignature(signature);
  if (!header || signingPublicKey.size() != kEd25519PublicKeySize) return false;
  return Ed25519Verify(signingPublicKey, version.Transcript(header->issuerVersion, header->origin),
                       signature.subspan(kOwnerHeaderSize));
}

util::Result<util::Bytes> SignSigningLink(ByteView previousTenantPrivateKey, const SigningLinkFields& fields) {
  auto seed = SigningSeed(previousTenantPrivateKey);
  if (!seed) return util::Fail(seed.error());
  auto previous = Ed25519PublicKey(*seed);
  if (!previous) return util::Fail(previous.error());
  // VerifySigningLink checks with the previous public key named in the fields, so a link signed by
  // a different key would never verify. The mismatch is reported here, before anything is signed.
  if (!std::ranges::equal(*previous, fields.PreviousSigningPublicKey)) {
    return util::Fail("e2ee: the previous Tenant key does not derive the link's previous signing key");
  }
  auto signature = Ed25519Sign(*seed, fields.Transcript());
  if (!signature) return util::Fail(signature.error());
  util::Bytes out{kLinkTag};
  appendBytes(out, *signature);
  return out;
}

bool VerifySigningLink(ByteView link, std::string_view tenantID, std::int64_t previousVersion,
                       ByteView previousSigningPublicKey, std::int64_t version, ByteView signingPublicKey,
                       ByteView tenantPublicKey) {
  if (link.size() != kSigningLinkSize || link[0] != kLinkTag) return false;
  if (previousSigningPublicKey.size() != kEd25519PublicKeySize) return false;
  SigningLinkFields fields{std::string(tenantID),
                           previousVersion,
                           util::Bytes(previousSigningPublicKey.begin(), previousSigningPublicKey.end()),
                           version,
                           util::Bytes(signingPublicKey.begin(), signingPublicKey.end()),
                           util::Bytes(tenantPublicKey.begin(), tenantPublicKey.end())};
  return Ed25519Verify(previousSigningPublicKey, fields.Transcript(), link.subspan(1));
}

std::optional<WriterSignatureHeader> ReadWriterSignature(ByteView signature) {
  // Succeeds only for 70 bytes with tag 1 and a known origin code. Whatever else begins with tag 1
  // goes on to the last branch, where the delegated parser decides.
  if (auto owner = ReadSecretVersionSignature(signature)) return owner;
  std::uint32_t issuer = 0;
  if (!signature.empty() && signature[0] == kCreatedTag) {
    auto created = ParseStoredCreatedSignature(signature);
    if (!created) return std::nullopt;
    issuer = created->IssuerVersion;
  } else if (!signature.empty() && signature[0] == kWriterKeyTag) {
    auto writer = ParseAgentWriterSignature(signature);
    if (!writer) return std::nullopt;
    issuer = writer->IssuerVersion;
  } else {
    auto delegated = ParseAgentSignature(signature);
    if (!delegated) return std::nullopt;
    issuer = delegated->IssuerVersion;
  }
  // The three kinds parsed above supply only an issuer version here, so their origin is set to
  // write.
  return WriterSignatureHeader{std::string(kOriginWrite), issuer};
}

bool VerifyWriterVersion(ByteView signingPublicKey, ByteView signature, std::uint32_t expectedVersion,
                         const WriterVersionFields& fields) {
  auto header = ReadWriterSignature(signature);
  // Compared before the kinds part ways, so a signature claiming another issuer version is refused
  // whatever its tag.
  if (!header || header->issuerVersion != expectedVersion) return false;
  if (signature[0] == kOwnerTag) {
    SignedVersion version{fields.TenantID, fields.SecretID, fields.Version, fields.SecretType, fields.Ciphertext};
    return VerifySecretVersionSignature(signingPublicKey, signature, version);
  }
  // The remaining kinds take a 32-bit version, so 0 and 4294967296 are refused before the cast.
  // The owner path above keeps the 64-bit value.
  if (fields.Version < 1 || fields.Version > kMaxU32) return false;
  AgentVersionFields agent{fields.TenantID,         fields.SecretID, fields.SecretType,
                           static_cast<std::uint32_t>(fields.Version), SHA256(fields.Ciphertext),
                           fields.Context};
  if (signature[0] == kWriterKeyTag) {
    return VerifyAgentWriterVersion(signingPublicKey, signature, expectedVersion, agent).has_value();
  }
  if (signature[0] == kCreatedTag) return VerifyCreatedVersion(signingPublicKey, signature, expectedVersion, agent);
  return VerifyAgentVersion(signingPublicKey, signature, expectedVersion, agent);
}

}  // namespace brev::e2ee
