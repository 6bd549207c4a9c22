// The API records of claim tickets, registration, recovery and the Tenant and principal keys.
// The conventions of every record (members, presence, types) are in api/records.h.
#pragma once

#include "api/recordtypes.h"
#include "api/sharedrecords.h"

namespace brev::api {

// A Wrap that also names the Secret version whose data key it wraps.
struct AddressedWrap {
  std::string Blob;
  std::string RecipientKeyId;
  std::int64_t RecipientKeyVersion = 0;
  WrapRecipientKind RecipientKind;
  std::string SecretId;
  // SecretId and Version together say where the wrap belongs, so wraps of several Secrets, or of
  // several versions of one Secret, can travel in one list.
  std::int64_t Version = 0;
  BREV_API_RECORD;
};

// The element type of Grants in the claim completion body below. Attestation is held as Bytes
// while the seal and the wrap are plain strings, so the members are not interchangeable.
struct PostClaimTicketCompleteJSONBodyGrant {
  Bytes Attestation;
  std::string GrantId;
  std::string ScopeSeal;
  std::string SigningSeedWrap;
  std::string TargetId;
  BREV_API_RECORD;
};

// The body of POST /claim-ticket/complete. OwnerWrap is a single string, whereas Wraps is a list
// of AddressedWrap, since its entries have to name the Secret version they belong to.
struct PostClaimTicketCompleteJSONRequestBody {
  std::optional<std::string> AgentKeyPin;
  // Optional rather than 0 by default, so an expected epoch of 0 stays distinct from none being
  // given.
  std::optional<std::int64_t> ExpectedCredentialEpoch;
  List<PostClaimTicketCompleteJSONBodyGrant> Grants;
  std::string HumanPublicKey;
  std::string OwnerWrap;
  std::string TicketId;
  List<AddressedWrap> Wraps;
  BREV_API_RECORD;
};

struct PostRegistrationsRedeemJSONRequestBody {
  util::SecretString InviteToken;
  std::string Mailbox;
  BREV_API_RECORD;
};

// The code and the pending registration have separate end times, so neither may be read as the
// other. PendingId is the value that the verify and resend bodies below carry.
struct PendingRegistration {
  Time CodeExpiresAt;
  Time ExpiresAt;
  std::string PendingId;
  BREV_API_RECORD;
};

struct PostRegistrationsVerifyJSONRequestBody {
  util::SecretString Code;
  std::string PendingId;
  BREV_API_RECORD;
};

struct PostRegistrationsResendJSONRequestBody {
  std::string PendingId;
  BREV_API_RECORD;
};

// A Tenant Key version as the client makes it.
struct TenantKeyBirthSet {
  // The api:: is needed because the member has the type's own name, which would otherwise hide the
  // type inside the struct.
  api::BackupCodeFormat BackupCodeFormat;
  std::string BackupHkdfSalt;
  std::string BackupWrap;
  std::string BirthRecord;
  std::int64_t KeyVersion = 0;
  std::string OwnerAttestation;
  std::string OwnerWrap;
  std::string PublicKey;
  std::string SigningPublicKey;
  BREV_API_RECORD;
};

struct PostRegistrationsJSONRequestBody {
  bool CodeCustodyAttestation = false;
  std::optional<std::string> DisplayName;
  std::optional<api::Fingerprint> Fingerprint;
  std::optional<PostRegistrationsJSONBodyLanguage> Language;
  util::SecretString Proof;
  std::string PublicKey;
  TenantKeyBirthSet TenantKey;
  BREV_API_RECORD;
};

struct PostRegistrationsSponsoredJSONRequestBody {
  bool CodeCustodyAttestation = false;
  std::optional<std::string> DisplayName;
  std::optional<api::Fingerprint> Fingerprint;
  // A plain string here, while PostRegistrationsJSONRequestBody has a type of its own for the
  // language; the two bodies otherwise have the same members.
  std::optional<std::string> Language;
  util::SecretString Proof;
  std::string PublicKey;
  TenantKeyBirthSet TenantKey;
  BREV_API_RECORD;
};

struct PostRegistrationsSponsoredCollectJSONRequestBody {
  util::SecretString PickupToken;
  BREV_API_RECORD;
};

struct PostRecoveriesJSONRequestBody {
  // Not optional, unlike the language of the two registration bodies.
  PostRecoveriesJSONBodyLanguage Language;
  std::string TenantId;
  BREV_API_RECORD;
};

struct PostRecoveriesVerifyJSONRequestBody {
  util::SecretString Code;
  std::string TenantId;
  BREV_API_RECORD;
};

// With the Backup Code: OwnerWrap, OwnerAttestation and TenantKeyVersion, no TenantKey; without it,
// TenantKey and none of those three.
struct PostRecoveriesRequestJSONRequestBody {
  // Optional here although the registration bodies hold a plain bool, so leaving the attestation
  // out differs from stating false.
  std::optional<bool> CodeCustodyAttestation;
  std::optional<std::string> DisplayName;
  std::optional<api::Fingerprint> Fingerprint;
  std::optional<std::string> OwnerAttestation;
  std::optional<std::string> OwnerWrap;
  util::SecretString Proof;
  std::string PublicKey;
  std::optional<TenantKeyBirthSet> TenantKey;
  std::optional<std::int64_t> TenantKeyVersion;
  BREV_API_RECORD;
};

struct PostRecoveriesStatusJSONRequestBody {
  util::SecretString RecoveryToken;
  BREV_API_RECORD;
};

struct PostRecoveriesCompleteJSONRequestBody {
  std::string PublicKey;
  util::SecretString RecoveryToken;
  BREV_API_RECORD;
};

// One Tenant Key version as the service keeps it.
struct TenantKeyVersion {
  // Several members mirror TenantKeyBirthSet, but BirthRecord, OwnerAttestation, OwnerWrap and
  // SigningPublicKey are optional here, so a reader must test them before use although the birth
  // set has them all.
  bool Active = false;
  std::optional<std::string> BackLink;
  api::BackupCodeFormat BackupCodeFormat;
  std::string BackupHkdfSalt;
  std::string BackupWrap;
  std::optional<std::string> BirthRecord;
  Time CreatedAt;
  std::int64_t KeyVersion = 0;
  // Has three states: true, false and not given. Testing the optional itself only tells whether a
  // value is present.
  std::optional<bool> Locked;
  std::optional<std::string> OwnerAttestation;
  std::optional<std::string> OwnerPrincipalKeyRef;
  std::optional<std::string> OwnerWrap;
  std::optional<std::string> PredecessorWrap;
  std::string PublicKey;
  std::optional<std::string> SigningPublicKey;
  BREV_API_RECORD;
};

struct KdfParams {
  KdfParamsFormat Format;
  BREV_API_RECORD;
};

struct PrincipalKeyVersion {
  Time CreatedAt;
  std::optional<api::KdfParams> KdfParams;
  std::int64_t KeyVersion = 0;
  std::string PrincipalId;
  std::string PublicKey;
  PrincipalKeyVersionStatus Status;
  std::optional<std::string> WrappedPrivateKey;
  BREV_API_RECORD;
};

struct TenantSigningKey {
  bool Active = false;
  std::int64_t KeyVersion = 0;
  std::optional<std::string> SigningLink;
  std::string SigningPublicKey;
  std::string TenantPublicKey;
  BREV_API_RECORD;
};

}  // namespace brev::api
