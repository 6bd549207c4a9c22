// Tenant Key sets: a new Tenant Key version's public key, its private key wrapped to the owner and sealed
// under the Backup Code, the Tenant signing key derived from it, the birth record and the owner
// attestation; and what recovery needs to open a version with the Backup Code and hand it to a new owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "e2ee/encoding.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kBirthRecordSize = 66;
inline constexpr std::size_t kOwnerAttestationSize = 33;
inline constexpr std::size_t kBackupWrapSize = 60;

// How a Tenant Key version came about.
using BirthKind = std::string;
inline constexpr std::string_view kBirthFirst = "first";
inline constexpr std::string_view kBirthReKey = "re-key";
inline constexpr std::string_view kBirthReset = "reset";
// The one-byte code of a birth kind; nullopt for a kind that is none of the three.
std::optional<std::uint8_t> byteValue(std::string_view kind);

// ---- the Tenant signing key (Ed25519, derived from the Tenant private key)

// The 32-byte Ed25519 seed of the Tenant signing key.
util::Result<util::SecretBytes> SigningSeed(ByteView tenantPrivateKey);
// The 64-byte Ed25519 private key (seed || public key).
util::Result<util::SecretBytes> signingKey(ByteView tenantPrivateKey);
// The vault signing key: the 32-byte Ed25519 public key of the Tenant signing key.
util::Result<util::Bytes> SigningPublicKey(ByteView tenantPrivateKey);

// ---- birth records

struct BirthRecordFields {
  std::string TenantID;
  std::int64_t Version = 0;
  BirthKind Kind;

  util::Bytes Transcript() const;
};

util::Result<util::Bytes> SignBirthRecord(ByteView tenantPrivateKey, std::string_view tenantID,
                                          std::int64_t version, std::string_view kind);
// The record's kind when it is a valid birth record of this Tenant and version under the signing key.
std::optional<BirthKind> VerifyBirthRecord(ByteView signingPublicKey, ByteView record, std::string_view tenantID,
                                           std::int64_t version);

// ---- owner attestations

struct OwnerAttestationFields {
  std::string TenantID;
  std::int64_t TenantKeyVersion = 0;
  util::Bytes TenantPublicKey;  // 32 bytes
  std::string OwnerKeyID;
  std::int64_t OwnerKeyVersion = 1;

  util::Bytes Binding() const;
};

util::Result<util::Bytes> ownerAttestationMAC(ByteView ownerPrivateKey, const OwnerAttestationFields& fields);
util::Result<util::Bytes> SealOwnerAttestation(ByteView ownerPrivateKey, const OwnerAttestationFields& fields);
bool VerifyOwnerAttestation(ByteView ownerPrivateKey, ByteView attestation, const OwnerAttestationFields& fields);

// ---- backup wraps

struct SealedBackupWrap {
  util::Bytes Wrap;  // 60 bytes
  util::Bytes Salt;  // 16 bytes
};

util::Result<SealedBackupWrap> SealBackupWrap(ByteView entropy, ByteView tenantPrivateKey,
                                              std::string_view tenantID, std::int64_t tenantKeyVersion);
util::Result<util::SecretBytes> OpenBackupWrap(ByteView entropy, ByteView salt, ByteView wrap,
                                               std::string_view tenantID, std::int64_t tenantKeyVersion);

// ---- key sets

// What the client sends for one new Tenant Key version.
struct FirstKeySet {
  std::int64_t KeyVersion = 0;
  util::Bytes PublicKey;         // 32
  util::Bytes OwnerWrap;         // 81
  util::Bytes OwnerAttestation;  // 33
  util::Bytes BackupWrap;        // 60
  util::Bytes BackupHkdfSalt;    // 16
  std::string BackupCodeFormat;  // "crockford-b32-v1"
  util::Bytes SigningPublicKey;  // 32
  util::Bytes BirthRecord;       // 66
};

util::Result<FirstKeySet> sealKeySet(ByteView ownerPrivateKey, std::string_view tenantID, std::string_view ownerID,
                                     std::int64_t tenantKeyVersion, std::string_view kind, ByteView entropy);
util::Result<FirstKeySet> SealFirstKeySet(ByteView ownerPrivateKey, std::string_view tenantID,
                                          std::string_view ownerID, ByteView entropy);
util::Result<FirstKeySet> SealResetKeySet(ByteView ownerPrivateKey, std::string_view tenantID,
                                          std::string_view ownerID, std::int64_t tenantKeyVersion, ByteView entropy);

// What the service serves for one Tenant Key version; the signing key and birth record may be empty.
struct ServedTenantKey {
  std::string TenantID;
  std::int64_t Version = 0;
  util::Bytes PublicKey;
  util::Bytes SigningPublicKey;
  util::Bytes BirthRecord;
};

struct OpenedTenantKey {
  util::SecretBytes PrivateKey;  // belongs to the caller
  util::Bytes PublicKey;
  util::Bytes SigningPublicKey;
};

// Opens the served version with the Backup Code and checks that what it opens is the key the service
// serves. ErrBackupCodeDoesNotOpen: the code is wrong; ErrKeyPlaneDisagrees: the service's keys are not
// the ones the code's key derives.
util::Result<OpenedTenantKey> OpenTenantKeyWithBackupCode(ByteView entropy, ByteView salt, ByteView backupWrap,
                                                          const ServedTenantKey& served);

struct OwnerRewrap {
  util::Bytes OwnerWrap;
  util::Bytes OwnerAttestation;
};

// Hands an opened Tenant Key version to a new owner key.
util::Result<OwnerRewrap> SealOwnerRewrap(ByteView newOwnerPrivateKey, ByteView tenantPrivateKey,
                                          std::string_view tenantID, std::int64_t tenantKeyVersion,
                                          std::string_view newOwnerID);

}  // namespace brev::e2ee
