/*
 * Creates the material for a new Tenant Key version and later recovers that version with a Backup
 * Code. sealKeySet generates the key pair and derives everything else from it: the private key is
 * wrapped to the owner, sealed again under the code, and used to derive the signing key that signs
 * the birth record. Recovery runs the other way: it opens the backup wrap, derives the public
 * values again and compares them with the served ones before it releases the key. SealOwnerRewrap
 * can then bind the recovered key to a new owner. Sealing and opening must build identical
 * bindings, so a change to a label, field or field order has to reach both.
 */
#include "e2ee/keyset.h"

#include <limits>

#include "e2ee/backupcode.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "util/format.h"

namespace brev::e2ee {
namespace {

constexpr std::string_view kSigningSeedInfo = "brevane:e2ee:secret-signing-key:v1";
constexpr std::string_view kBirthRecordLabel = "brevane:e2ee:tenant-key-birth-record:v1";
constexpr std::string_view kOwnerAttestationLabel = "brevane:e2ee:tenant-key-owner-attestation:v1";
constexpr std::string_view kOwnerAttestationKeyInfo = "brevane:e2ee:tenant-key-owner-attestation-key:v1";
constexpr std::uint8_t kFormatVersion = 0x01;

// A kind's position is the code stored in byte 1 of a birth record: 0 for first, 1 for re-key, 2
// for reset. Reordering the entries would change how existing records are read, so a new kind
// belongs at the end.
constexpr std::string_view kBirthKinds[] = {kBirthFirst, kBirthReKey, kBirthReset};

}  // namespace

std::optional<std::uint8_t> byteValue(std::string_view kind) {
  for (std::uint8_t code = 0; code < std::size(kBirthKinds); ++code) {
    if (kBirthKinds[code] == kind) return code;
  }
  return std::nullopt;
}

// ---- the Tenant signing key

util::Result<util::SecretBytes> SigningSeed(ByteView tenantPrivateKey) {
  if (tenantPrivateKey.size() != 32) {
    return util::Fail(util::Sprintf("e2ee: tenant private key is %d bytes, want 32", tenantPrivateKey.size()));
  }
  // The derivation takes no random input, so the same Tenant private key gives the same signing
  // key each time. OpenTenantKeyWithBackupCode relies on this to recompute the signing public key.
  // The info label keeps the seed apart from other keys derived from the same private key.
  return HKDF(tenantPrivateKey, {}, util::AsBytes(kSigningSeedInfo), kEd25519SeedSize);
}

util::Result<util::SecretBytes> signingKey(ByteView tenantPrivateKey) {
  auto seed = SigningSeed(tenantPrivateKey);
  if (!seed) return util::Fail(seed.error());
  return Ed25519PrivateKey(*seed);  // the seed's buffer wipes itself here
}

util::Result<util::Bytes> SigningPublicKey(ByteView tenantPrivateKey) {
  auto key = signingKey(tenantPrivateKey);
  if (!key) return util::Fail(key.error());
  // The private key is the 32-byte seed followed by the public key, so the second half is the
  // answer.
  return util::Bytes(key->begin() + kEd25519SeedSize, key->end());
}

// ---- birth records

util::Bytes BirthRecordFields::Transcript() const {
  // A re-key also binds the previous version, Version - 1 in decimal. A verifier may be handed any served
  // version, and the smallest 64-bit number has no 64-bit predecessor: its text is written out instead.
  std::string previous;
  if (Kind == kBirthReKey) {
    previous = Version == std::numeric_limits<std::int64_t>::min() ? "-9223372036854775809" : decimal(Version - 1);
  }
  // A re-key to version 3 binds "2" as the last field; a first or reset record binds an empty text
  // there.
  return bind(kBirthRecordLabel, {TenantID, Version, Kind, previous});
}

util::Result<util::Bytes> SignBirthRecord(ByteView tenantPrivateKey, std::string_view tenantID,
                                          std::int64_t version, std::string_view kind) {
  auto code = byteValue(kind);
  if (!code) return util::Fail(util::Sprintf("e2ee: unknown birth kind %q", kind));
  // A re-key replaces an earlier version, so version 1 can't be born by one. The stricter rule for
  // a reset is checked in SealResetKeySet, not here.
  if (version < 1 || (kind == kBirthReKey && version < 2)) {
    return util::Fail(util::Sprintf("e2ee: Tenant Key version %d cannot be born by %s", version, kind));
  }
  auto key = signingKey(tenantPrivateKey);
  if (!key) return util::Fail(key.error());
  BirthRecordFields fields{std::string(tenantID), version, BirthKind(kind)};
  auto sig = Ed25519Sign(*key, fields.Transcript());
  if (!sig) return util::Fail(util::Errorf("e2ee: birth record: %w", sig.error()));
  // One format byte, one kind code and the 64-byte signature make up the 66 bytes of
  // kBirthRecordSize.
  util::Bytes record{kFormatVersion, *code};
  record.insert(record.end(), sig->begin(), sig->end());
  return record;
}

std::optional<BirthKind> VerifyBirthRecord(ByteView signingPublicKey, ByteView record, std::string_view tenantID,
                                           std::int64_t version) {
  // The size is tested first, so the reads of bytes 0 and 1 and the subspan below stay inside the
  // record.
  if (record.size() != kBirthRecordSize || record[0] != kFormatVersion ||
      signingPublicKey.size() != kEd25519PublicKeySize) {
    return std::nullopt;
  }
  if (record[1] >= std::size(kBirthKinds)) return std::nullopt;
  // The Tenant and version come from the caller and only the kind from the record. Since the kind
  // goes into the transcript, changing the code from 0 to 2 makes the signature check fail.
  BirthRecordFields fields{std::string(tenantID), version, BirthKind(kBirthKinds[record[1]])};
  if (!Ed25519Verify(signingPublicKey, fields.Transcript(), record.subspan(2))) return std::nullopt;
  return fields.Kind;
}

// ---- owner attestations

util::Bytes OwnerAttestationFields::Binding() const {
  return bind(kOwnerAttestationLabel, {TenantID, TenantKeyVersion, TenantPublicKey, OwnerKeyID, OwnerKeyVersion});
}

// A keyed hash and not a signature: the same owner private key is needed to make the attestation
// and to check it. The MAC key is derived under its own label, so the owner key itself isn't used
// as the HMAC key.
util::Result<util::Bytes> ownerAttestationMAC(ByteView ownerPrivateKey, const OwnerAttestationFields& fields) {
  if (ownerPrivateKey.size() != 32 || fields.TenantPublicKey.size() != 32) {
    return util::Fail("e2ee: owner attestation needs a 32-byte owner key and Tenant public key");
  }
  auto macKey = HKDF(ownerPrivateKey, {}, util::AsBytes(kOwnerAttestationKeyInfo), 32);
  if (!macKey) return util::Fail(macKey.error());
  return HMACSHA256(*macKey, fields.Binding());  // the MAC key's buffer wipes itself here
}

util::Result<util::Bytes> SealOwnerAttestation(ByteView ownerPrivateKey, const OwnerAttestationFields& fields) {
  auto mac = ownerAttestationMAC(ownerPrivateKey, fields);
  if (!mac) return mac;
  util::Bytes out{kFormatVersion};
  out.insert(out.end(), mac->begin(), mac->end());
  return out;
}

bool VerifyOwnerAttestation(ByteView ownerPrivateKey, ByteView attestation, const OwnerAttestationFields& fields) {
  // The size is one format byte plus a 32-byte MAC. Testing it first also keeps the read of byte 0
  // in range for an empty attestation.
  if (attestation.size() != kOwnerAttestationSize || attestation[0] != kFormatVersion) return false;
  auto mac = ownerAttestationMAC(ownerPrivateKey, fields);
  if (!mac) return false;
  // The comparison takes the same time wherever the bytes differ, so timing doesn't show how much
  // of a guessed MAC was right.
  return util::ConstantTimeEqual(*mac, attestation.subspan(1));
}

// ---- backup wraps

util::Result<SealedBackupWrap> SealBackupWrap(ByteView entropy, ByteView tenantPrivateKey,
                                              std::string_view tenantID, std::int64_t tenantKeyVersion) {
  if (entropy.size() != kBackupEntropySize || tenantPrivateKey.size() != 32) {
    return util::Fail(util::Sprintf("e2ee: backup wrap needs %d bytes of code entropy and a 32-byte key",
                                    kBackupEntropySize));
  }
  // A new salt for each wrap gives a different recovery key even when the same code is used again.
  // The salt has to be kept with the wrap, because OpenBackupWrap can't derive the key without it.
  util::SecretBytes salt = RandomBytes(kBackupSaltSize);
  util::SecretBytes recoveryKey = RecoveryKey(entropy, salt);
  BackupWrapBinding binding{std::string(tenantID), tenantKeyVersion, std::string(kBackupCodeFormat)};
  auto wrap = SealAEAD(recoveryKey, binding.Bytes(), tenantPrivateKey);
  if (!wrap) return util::Fail(wrap.error());
  return SealedBackupWrap{std::move(*wrap), util::Bytes(salt.begin(), salt.end())};
}

util::Result<util::SecretBytes> OpenBackupWrap(ByteView entropy, ByteView salt, ByteView wrap,
                                               std::string_view tenantID, std::int64_t tenantKeyVersion) {
  util::SecretBytes recoveryKey = RecoveryKey(entropy, salt);
  // Must match the binding in SealBackupWrap field for field. A wrap sealed for version 2 doesn't
  // open when the caller asks for version 3, even with the right code.
  BackupWrapBinding binding{std::string(tenantID), tenantKeyVersion, std::string(kBackupCodeFormat)};
  return OpenAEAD(recoveryKey, binding.Bytes(), wrap);
}

// ---- key sets

util::Result<FirstKeySet> sealKeySet(ByteView ownerPrivateKey, std::string_view tenantID, std::string_view ownerID,
                                     std::int64_t tenantKeyVersion, std::string_view kind, ByteView entropy) {
  // The set is returned only when every step has succeeded; a failure at any point returns the
  // error and no partial set. The private key leaves this function only in wrapped or sealed form.
  auto ownerPublic = PublicKeyFor(ownerPrivateKey);
  if (!ownerPublic) return util::Fail(ownerPublic.error());
  // The Tenant private key lives only in this buffer, which wipes itself on every way out.
  auto tenant = GenerateKeyPair();
  if (!tenant) return util::Fail(tenant.error());

  FirstKeySet set;
  set.KeyVersion = tenantKeyVersion;
  set.PublicKey = tenant->publicKey;
  set.BackupCodeFormat = std::string(kBackupCodeFormat);

  // The final 1 is the owner key version. The attestation below names the same owner ID and
  // version, so the two describe one owner key.
  TenantKeyWrapBinding ownerBinding{std::string(tenantID), tenantKeyVersion, std::string(kRecipientPrincipal),
                                    std::string(ownerID), 1};
  auto ownerWrap = Wrap(*ownerPublic, ownerBinding.Bytes(), tenant->privateKey);
  if (!ownerWrap) return util::Fail(ownerWrap.error());
  set.OwnerWrap = std::move(*ownerWrap);

  auto backup = SealBackupWrap(entropy, tenant->privateKey, tenantID, tenantKeyVersion);
  if (!backup) return util::Fail(backup.error());
  // The wrap and its salt come from the same call and have to be stored as a pair.
  set.BackupWrap = std::move(backup->Wrap);
  set.BackupHkdfSalt = std::move(backup->Salt);

  auto signingPublic = SigningPublicKey(tenant->privateKey);
  if (!signingPublic) return util::Fail(signingPublic.error());
  set.SigningPublicKey = std::move(*signingPublic);

  auto birth = SignBirthRecord(tenant->privateKey, tenantID, tenantKeyVersion, kind);
  if (!birth) return util::Fail(birth.error());
  set.BirthRecord = std::move(*birth);

  // Ties the new public key to the owner, who can later check with their own private key that a
  // Tenant public key is the one attested here.
  OwnerAttestationFields att{std::string(tenantID), tenantKeyVersion, tenant->publicKey, std::string(ownerID), 1};
  auto attestation = SealOwnerAttestation(ownerPrivateKey, att);
  if (!attestation) return util::Fail(attestation.error());
  set.OwnerAttestation = std::move(*attestation);
  return set;
}

util::Result<FirstKeySet> SealFirstKeySet(ByteView ownerPrivateKey, std::string_view tenantID,
                                          std::string_view ownerID, ByteView entropy) {
  return sealKeySet(ownerPrivateKey, tenantID, ownerID, 1, kBirthFirst, entropy);
}

util::Result<FirstKeySet> SealResetKeySet(ByteView ownerPrivateKey, std::string_view tenantID,
                                          std::string_view ownerID, std::int64_t tenantKeyVersion, ByteView entropy) {
  // Version 1 belongs to SealFirstKeySet, so a reset starts at 2. The check runs before a key pair
  // is generated.
  if (tenantKeyVersion < 2) {
    return util::Fail(util::Sprintf("e2ee: a reset set is the second Tenant Key version or later, not %d",
                                    tenantKeyVersion));
  }
  return sealKeySet(ownerPrivateKey, tenantID, ownerID, tenantKeyVersion, kBirthReset, entropy);
}

util::Result<OpenedTenantKey> OpenTenantKeyWithBackupCode(ByteView entropy, ByteView salt, ByteView backupWrap,
                                                          const ServedTenantKey& served) {
  // The Tenant ID and version are part of the binding, so a wrong value in either fails here with
  // the same error as a wrong code.
  auto opened = OpenBackupWrap(entropy, salt, backupWrap, served.TenantID, served.Version);
  if (!opened) {
    return util::Fail(util::Errorf("%w (version %d): %v", util::Error(ErrBackupCodeDoesNotOpen), served.Version,
                                   opened.error()));
  }
  // From here on a failure drops `opened`, whose buffer wipes itself.
  OpenedTenantKey out;
  auto pub = PublicKeyFor(*opened);
  if (!pub) return util::Fail(pub.error());
  // Opening the wrap shows only that the code and binding fit. This comparison shows that the key
  // inside belongs to the public key being served.
  if (!util::ConstantTimeEqual(*pub, served.PublicKey)) {
    return util::Fail(util::Errorf("%w: the key it opens does not derive the public key served for version %d",
                                   util::Error(ErrKeyPlaneDisagrees), served.Version));
  }
  auto signingPublic = SigningPublicKey(*opened);
  if (!signingPublic) return util::Fail(signingPublic.error());
  // An empty served signing key skips the comparison; the derived one is still returned to the
  // caller.
  if (!served.SigningPublicKey.empty() && !util::ConstantTimeEqual(*signingPublic, served.SigningPublicKey)) {
    return util::Fail(util::Errorf("%w: the key it opens does not derive the signing key served for version %d",
                                   util::Error(ErrKeyPlaneDisagrees), served.Version));
  }
  // The record is checked against the signing key derived from the opened key, not the served one,
  // so the check holds even when no signing key was served. The kind it returns isn't used.
  if (!served.BirthRecord.empty() &&
      !VerifyBirthRecord(*signingPublic, served.BirthRecord, served.TenantID, served.Version)) {
    return util::Fail(
        util::Errorf("%w: the birth record served for version %d does not verify under the key it opens",
                     util::Error(ErrKeyPlaneDisagrees), served.Version));
  }
  // The moves come last because the checks above still read these buffers.
  out.PrivateKey = std::move(*opened);
  out.PublicKey = std::move(*pub);
  out.SigningPublicKey = std::move(*signingPublic);
  return out;
}

util::Result<OwnerRewrap> SealOwnerRewrap(ByteView newOwnerPrivateKey, ByteView tenantPrivateKey,
                                          std::string_view tenantID, std::int64_t tenantKeyVersion,
                                          std::string_view newOwnerID) {
  auto ownerPublic = PublicKeyFor(newOwnerPrivateKey);
  if (!ownerPublic) return util::Fail(ownerPublic.error());
  // The public key is derived from the private key being wrapped and not taken from the caller, so
  // the new attestation names the key that the new wrap contains. The Tenant key and its version
  // stay the same; only the owner's wrap and attestation are made anew.
  auto tenantPublic = PublicKeyFor(tenantPrivateKey);
  if (!tenantPublic) return util::Fail(tenantPublic.error());
  TenantKeyWrapBinding binding{std::string(tenantID), tenantKeyVersion, std::string(kRecipientPrincipal),
                               std::string(newOwnerID), 1};
  auto wrap = Wrap(*ownerPublic, binding.Bytes(), tenantPrivateKey);
  if (!wrap) return util::Fail(wrap.error());
  OwnerAttestationFields att{std::string(tenantID), tenantKeyVersion, std::move(*tenantPublic),
                             std::string(newOwnerID), 1};
  auto attestation = SealOwnerAttestation(newOwnerPrivateKey, att);
  if (!attestation) return util::Fail(attestation.error());
  return OwnerRewrap{std::move(*wrap), std::move(*attestation)};
}

}  // namespace brev::e2ee
