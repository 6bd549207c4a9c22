// The JSON records of the service's API. Each record is a plain struct with one member per JSON member, in
// the order in which they are written (the JSON names in alphabetical order); a member is named after its
// JSON name with each underscore-separated word capitalised (`approval_id` is ApprovalId).
//
// Presence: a required member is a plain value (its empty value when an answer lacks it); an optional one
// is a std::optional, left out of the JSON when absent; a required one that may be null is a std::optional
// written as null when absent. Required lists and maps are std::optional too: absent, they are written as
// null, and an empty list stays an empty array.
//
// Types: integers are 64-bit, numbers 32-bit floats, times util::Time (RFC 3339 with their offset),
// bytes std::vector<std::uint8_t> (standard base64 in the JSON), raw values util::RawJSON (the exact
// bytes received). Enumerations are text: a value that this program does not know is kept as it came.
// Secrets (tokens, proofs, mailed and one-time codes, values kept in the clear) are util::SecretString,
// decoded straight into wiping memory.
//
// Nested objects without a name of their own are named after their parent and member (RetrievalIdentity
// for `identity` of Retrieval; list items in the singular, ProblemChoice for `choices`[]).
//
// Every record is read and written with util::DecodeJSON and util::EncodeJSON (util/jsonrecord.h).
#pragma once

#include "api/problem.h"
#include "api/recordtypes.h"

namespace brev::api {

// ---- Shared pieces ----

// The machine an Agent runs on.
struct Fingerprint {
  std::optional<std::string> CliVersion;
  std::optional<std::string> Hostname;
  std::optional<std::string> Os;
  BREV_API_RECORD;
};

// Where an Agent called from, as the service saw it.
struct AgentOrigin {
  std::optional<std::string> City;
  std::optional<std::string> Country;
  std::string Ip;
  std::optional<float> Latitude;
  std::optional<bool> Locatable;
  std::optional<float> Longitude;
  BREV_API_RECORD;
};

// One data key or Tenant key wrapped to one recipient key.
struct Wrap {
  std::string Blob;
  std::string RecipientKeyId;
  std::int64_t RecipientKeyVersion = 0;
  WrapRecipientKind RecipientKind;
  BREV_API_RECORD;
};

// The Account's settings for Asks.

// An approval window as the service reports it; carried, not read.

// The body of every refusal answered with "application/problem+json".

// ---- Agent, enrolment and organizing ----
struct EffectiveCountry {
  std::string Country;
  EffectiveCountrySource Source;
  BREV_API_RECORD;
};

struct ExcludedCountry {
  std::string Country;
  bool Dormant = false;
  BREV_API_RECORD;
};

struct AgentObservedOrigin {
  std::optional<std::string> Asn;
  std::optional<std::string> City;
  std::optional<std::string> Country;
  std::optional<Time> FirstSeenAt;
  std::string Ip;
  std::optional<Time> LastSeenAt;
  std::optional<float> Latitude;
  std::optional<bool> Locatable;
  std::optional<float> Longitude;
  BREV_API_RECORD;
};

// One Agent as the service describes it.
struct Agent {
  List<std::string> AllowedCountries;
  std::optional<Time> ApprovalWindowUntil;
  std::optional<AgentCreateAnswer> CreateAnswer;
  std::optional<Time> CreateAnswerUntil;
  std::string DisplayName;
  List<EffectiveCountry> EffectiveCountries;
  List<ExcludedCountry> ExcludedCountries;
  std::optional<api::Fingerprint> Fingerprint;
  std::string Id;
  std::optional<Bytes> KeyAttestation;
  std::optional<std::string> KeyPin;
  std::optional<std::int64_t> KeyVersion;
  std::optional<Time> LastSeenAt;
  List<AgentObservedOrigin> ObservedOrigins;
  std::optional<Time> OrganizingUntil;
  std::optional<std::string> PublicKey;
  std::optional<bool> ReadOnly;
  std::optional<std::int64_t> SigningPinVersion;
  AgentStatus Status;
  std::optional<std::string> StatusReason;
  std::optional<AgentTrust> Trust;
  std::optional<Time> TrustedUntil;
  BREV_API_RECORD;
};

struct PostAgentEnrollmentDeviceJSONRequestBody {
  std::optional<std::string> AgentKeyProof;
  api::Fingerprint Fingerprint;
  std::string PublicKey;
  std::optional<std::string> SuggestedName;
  BREV_API_RECORD;
};

struct PostAgentEnrollmentDevicePollJSONRequestBody {
  util::SecretString DeviceCode;
  std::string PublicKey;
  BREV_API_RECORD;
};

struct EnrollmentSuccessTenant {
  std::string DisplayName;
  std::optional<std::string> Id;
  BREV_API_RECORD;
};

struct EnrollmentSuccess {
  api::Agent Agent;
  util::SecretString AgentToken;
  std::optional<std::string> SigningKeyProof;
  std::optional<std::int64_t> SigningKeyVersion;
  EnrollmentSuccessTenant Tenant;
  BREV_API_RECORD;
};

struct CredentialGroup {
  std::string Id;
  std::string Name;
  std::int64_t Targets = 0;
  BREV_API_RECORD;
};

struct CredentialGroupRef {
  std::string Id;
  std::string Name;
  BREV_API_RECORD;
};

struct OrganizingCredential {
  std::optional<std::string> GroupId;  // null: in no Group
  std::string Id;
  List<std::string> Matchers;
  std::string Name;
  BREV_API_RECORD;
};

struct PostAgentOrganizingGroupsJSONRequestBody {
  std::string Name;
  BREV_API_RECORD;
};

struct PatchAgentOrganizingGroupsGrpJSONRequestBody {
  std::string Name;
  BREV_API_RECORD;
};

struct PutAgentOrganizingTargetsTgtGroupJSONRequestBody {
  std::optional<std::string> GroupId;  // null takes the Credential out of its Group
  BREV_API_RECORD;
};

// ---- Retrievals, Asks, Grants and TOTP codes ----
struct PostRetrievalsJSONRequestBody {
  std::optional<std::string> ApprovalId;
  std::optional<PostRetrievalsJSONBodyField> Field;
  std::optional<std::string> Identity;
  std::optional<std::string> Method;
  std::optional<std::int64_t> MinValidity;
  std::optional<std::string> Note;
  std::optional<std::string> RunGroupId;
  List<std::string> SecretTypes;
  std::optional<bool> Staged;
  std::string Target;
  std::optional<std::int64_t> Wait;
  BREV_API_RECORD;
};

// A sealed field value of a retrieval, kept as the exact bytes received until it is opened. Turning a
// staged value into a live one keeps the bytes.
using Retrieval_Secrets_AdditionalProperties = util::RawJSON;
using Retrieval_Staged_AdditionalProperties = util::RawJSON;

struct RetrievalSecretMeta {
  std::optional<bool> Empty;
  std::optional<std::string> EnvName;
  std::optional<Time> ExpiresAt;
  std::optional<std::int64_t> NextVersion;
  std::string SecretId;
  std::optional<Time> StagedAt;
  std::optional<std::string> StagedBy;
  std::optional<std::int64_t> StagedVersion;
  std::int64_t Version = 0;
  BREV_API_RECORD;
};

// `auth_method` of Retrieval and RetrievalApproval.
struct RetrievalAuthMethod {
  std::string Id;
  AuthMethodType Type;
  BREV_API_RECORD;
};

// `identity` of Retrieval and RetrievalApproval.
struct RetrievalIdentity {
  std::string Id;
  std::string Name;
  BREV_API_RECORD;
};

// `target` of Retrieval and RetrievalApproval.
struct RetrievalTarget {
  std::string Id;
  std::string Name;
  BREV_API_RECORD;
};

// The answer of POST /retrievals when the Credential is handed over; the maps are keyed by secret type.
struct Retrieval {
  RetrievalAuthMethod AuthMethod;
  std::optional<std::string> GrantId;  // null when none
  RetrievalIdentity Identity;
  Map<RetrievalSecretMeta> SecretMeta;
  Map<Retrieval_Secrets_AdditionalProperties> Secrets;
  Map<Retrieval_Staged_AdditionalProperties> Staged;
  Map<RetrievalSecretMeta> StagedMeta;
  RetrievalTarget Target;
  BREV_API_RECORD;
};

// The 202 answer of POST /retrievals and POST /totp-codes: an Ask is waiting.
struct RetrievalApprovalPending {
  std::string ApprovalId;
  Time ExpiresAt;
  RetrievalApprovalPendingState State;
  BREV_API_RECORD;
};

struct RetrievalApprovalAgent {
  std::string DisplayName;
  std::string Id;
  std::optional<std::string> PublicKey;
  std::optional<AgentStatus> Status;
  BREV_API_RECORD;
};

struct RetrievalApprovalPattern {
  std::int64_t Approvals7d = 0;
  std::int64_t Denials7d = 0;
  std::optional<Time> LastDecidedAt;  // null when none
  BREV_API_RECORD;
};

struct RetrievalApprovalSecret {
  std::string Id;
  SecretType Type;
  BREV_API_RECORD;
};

// An Ask as read back with GET /retrieval-approvals/{rap}.
struct RetrievalApproval {
  std::optional<RetrievalApprovalAgent> Agent;
  std::optional<api::AgentOrigin> AgentOrigin;
  std::optional<Time> AgentOriginClearedAt;
  std::optional<api::ApprovalWindow> ApprovalWindow;
  std::optional<RetrievalAuthMethod> AuthMethod;
  std::optional<Time> ConsumedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> DecidedAt;
  std::optional<std::string> DecidedBy;
  Time ExpiresAt;
  std::optional<std::string> GrantId;
  std::string Id;
  std::optional<RetrievalIdentity> Identity;
  RetrievalApprovalKind Kind;
  std::optional<RetrievalApprovalPattern> Pattern;
  std::optional<RetrievalApprovalReason> Reason;
  std::optional<std::string> RunGroupId;
  List<RetrievalApprovalSecret> Secrets;
  RetrievalApprovalState State;
  std::optional<RetrievalTarget> Target;
  BREV_API_RECORD;
};

struct PostGrantRequestsJSONRequestBody {
  std::optional<GrantAccess> Access;
  std::optional<bool> AskIfMissing;
  std::optional<std::string> Identity;
  std::string Note;
  std::string Target;
  std::optional<std::int64_t> Wait;
  BREV_API_RECORD;
};

struct GrantRequestAdded {
  std::optional<std::string> Identity;
  std::string Target;
  BREV_API_RECORD;
};

struct GrantRequestAgent {
  std::string DisplayName;
  std::string Id;
  std::optional<bool> KeyPinned;
  std::optional<std::string> PublicKey;
  std::optional<bool> ReadOnly;
  std::optional<AgentStatus> Status;
  BREV_API_RECORD;
};

struct GrantRequest {
  std::optional<api::GrantAccess> Access;
  std::optional<GrantRequestAdded> Added;
  std::optional<GrantRequestAgent> Agent;
  std::string AgentId;
  std::optional<api::AgentOrigin> AgentOrigin;
  std::optional<Time> AgentOriginClearedAt;
  std::optional<AskAnswer> Answer;
  Time CreatedAt;
  std::optional<Time> Deadline;
  std::optional<Time> DecidedAt;
  std::optional<std::string> DecidedBy;
  std::optional<std::string> DenyReason;
  std::optional<api::GrantAccess> GrantAccess;
  std::optional<Time> GrantExpiresAt;
  std::optional<std::string> GrantId;
  std::string Id;
  std::optional<std::string> Identity;
  std::optional<std::string> IdentityId;
  std::optional<GrantRequestKeyDelivery> KeyDelivery;
  std::optional<bool> Missing;
  std::optional<std::string> Note;
  GrantRequestStatus Status;
  std::string Target;
  std::optional<std::string> TargetId;
  BREV_API_RECORD;
};

struct AgentGrant {
  std::optional<GrantAccess> Access;
  std::optional<GrantAccess> EffectiveAccess;
  std::optional<Time> ExpiresAt;
  std::optional<std::string> Group;
  std::string Id;
  std::optional<std::string> Identity;
  AgentGrantStatus Status;
  std::string Target;
  BREV_API_RECORD;
};

struct AgentGrantPage {
  List<AgentGrant> Items;
  std::optional<std::string> NextCursor;  // null on the last page
  BREV_API_RECORD;
};

struct DiscoveryMatchAuthMethod {
  std::optional<std::string> Id;
  List<SecretType> SecretTypes;
  AuthMethodType Type;
  BREV_API_RECORD;
};

struct DiscoveryMatchIdentity {
  List<DiscoveryMatchAuthMethod> AuthMethods;
  std::optional<std::string> Id;
  std::optional<std::string> Name;
  BREV_API_RECORD;
};

struct DiscoveryMatchTarget {
  std::optional<std::string> Id;
  std::string Name;
  BREV_API_RECORD;
};

struct DiscoveryMatch {
  bool Granted = false;
  std::optional<std::string> Hint;
  List<DiscoveryMatchIdentity> Identities;
  DiscoveryMatchTarget Target;
  BREV_API_RECORD;
};

struct PostTotpCodesJSONRequestBody {
  std::optional<std::string> ApprovalId;
  std::optional<std::string> Identity;
  std::optional<std::int64_t> MinValidity;
  std::optional<std::string> Note;
  List<std::string> SecretTypes;
  std::string Target;
  std::optional<std::int64_t> Wait;
  BREV_API_RECORD;
};

struct PostSecretsSecTotpCodeJSONRequestBody {
  std::optional<std::int64_t> MinValidity;
  std::optional<std::int64_t> Version;
  BREV_API_RECORD;
};

struct OwnerTotpCode {
  util::SecretString Code;
  std::int64_t ExpiresIn = 0;
  std::string SecretId;
  std::int64_t Version = 0;
  BREV_API_RECORD;
};

// ---- The vault graph and its writes ----
struct SecretTotpParams {
  SecretTotpParamsAlgorithm Algorithm;
  std::int64_t Digits = 0;
  std::int64_t Period = 0;  // 30 is used when absent or below 1
  BREV_API_RECORD;
};

// One field of a method.
struct Secret {
  bool ApprovalRequired = false;
  Time CreatedAt;
  std::optional<std::string> CreatedBy;
  std::optional<std::string> CreatedByName;
  std::optional<std::string> CreatedByPublicKey;
  std::optional<AgentStatus> CreatedByStatus;
  std::optional<Time> DeletedAt;
  std::optional<std::string> DeletedBy;
  std::optional<std::string> DeletedByName;
  std::optional<std::string> DeletedByPublicKey;
  std::optional<AgentStatus> DeletedByStatus;
  std::optional<Time> ExpiresAt;
  std::string Id;
  std::optional<std::int64_t> NextVersion;
  std::optional<Time> RestorableUntil;
  std::optional<Time> RotatedAt;
  std::optional<Time> StagedAt;
  std::optional<std::string> StagedBy;
  std::optional<std::string> StagedByName;
  std::optional<std::string> StagedByPublicKey;
  std::optional<AgentStatus> StagedByStatus;
  std::optional<Time> StagedExpiresAt;
  std::optional<std::int64_t> StagedVersion;
  std::optional<SecretTotpParams> TotpParams;
  SecretType Type;
  std::int64_t Version = 0;
  BREV_API_RECORD;
};

// A method of a login.
struct AuthMethod {
  std::optional<std::string> CreatedBy;
  std::optional<std::string> CreatedByName;
  std::optional<std::string> CreatedByPublicKey;
  std::optional<AgentStatus> CreatedByStatus;
  std::optional<Time> DeletedAt;
  std::optional<std::string> DeletedBy;
  std::optional<std::string> DeletedByName;
  std::optional<std::string> DeletedByPublicKey;
  std::optional<AgentStatus> DeletedByStatus;
  std::optional<std::string> EnvName;
  Map<std::string> EnvNames;
  std::string Id;
  std::optional<Time> RestorableUntil;
  List<Secret> Secrets;
  AuthMethodType Type;
  BREV_API_RECORD;
};

// A login of a Credential.
struct Identity {
  std::optional<bool> AlwaysAsk;
  List<AuthMethod> AuthMethods;
  std::optional<std::string> CreatedBy;
  std::optional<std::string> CreatedByName;
  std::optional<std::string> CreatedByPublicKey;
  std::optional<AgentStatus> CreatedByStatus;
  std::optional<Time> DeletedAt;
  std::optional<std::string> DeletedBy;
  std::optional<std::string> DeletedByName;
  std::optional<std::string> DeletedByPublicKey;
  std::optional<AgentStatus> DeletedByStatus;
  std::string Id;
  std::string Name;
  std::optional<Time> RestorableUntil;
  BREV_API_RECORD;
};

struct Matcher {
  std::string Id;
  std::string Pattern;
  BREV_API_RECORD;
};

// A Credential.
struct Target {
  Time CreatedAt;
  std::optional<Time> DeletedAt;
  std::optional<std::string> DeletedBy;
  std::optional<std::string> DeletedByName;
  std::optional<std::string> DeletedByPublicKey;
  std::optional<AgentStatus> DeletedByStatus;
  std::optional<CredentialGroupRef> Group;
  std::string Id;
  List<api::Identity> Identities;
  List<Matcher> Matchers;
  std::string Name;
  std::optional<Time> RestorableUntil;
  BREV_API_RECORD;
};

struct TargetPage {
  List<Target> Items;
  std::optional<std::string> NextCursor;  // null on the last page
  BREV_API_RECORD;
};

// A key that a writer must seal the data key for.
struct Recipient {
  std::optional<Bytes> KeyAttestation;
  std::string KeyId;
  std::optional<std::string> KeyPin;
  std::int64_t KeyVersion = 0;
  WrapRecipientKind Kind;
  std::string PublicKey;
  BREV_API_RECORD;
};

struct PostAuthMethodsAmSecretsJSONBodyTotpParams {
  std::optional<PostAuthMethodsAmSecretsJSONBodyTotpParamsAlgorithm> Algorithm;
  std::optional<std::int64_t> Digits;
  std::optional<std::int64_t> Period;
  BREV_API_RECORD;
};

// A new field with its first version: a sealed field sends Ciphertext, Wraps and Signature; a "totp"
// field sends Value instead.
struct PostAuthMethodsAmSecretsJSONRequestBody {
  std::optional<std::string> ApprovalId;
  std::optional<bool> ApprovalRequired;
  std::optional<std::string> Ciphertext;
  std::optional<Time> ExpiresAt;
  std::optional<std::string> SecretId;
  std::optional<std::string> Signature;
  std::optional<PostAuthMethodsAmSecretsJSONBodyTotpParams> TotpParams;
  SecretType Type;
  std::optional<util::SecretString> Value;
  List<Wrap> Wraps;
  BREV_API_RECORD;
};

struct StageSecretRequest {
  std::optional<std::string> ApprovalId;
  std::optional<std::string> Ciphertext;
  std::optional<Time> ExpiresAt;
  std::optional<std::string> Signature;
  std::optional<util::SecretString> Value;
  std::int64_t Version = 0;
  List<Wrap> Wraps;
  BREV_API_RECORD;
};

struct PatchSecretsSecJSONRequestBody {
  std::optional<bool> ApprovalRequired;
  std::optional<Time> ExpiresAt;
  BREV_API_RECORD;
};

struct KeyPairVersion {
  std::string Ciphertext;
  std::optional<bool> Empty;
  std::string SecretId;
  std::string Signature;
  std::int64_t Version = 0;
  List<Wrap> Wraps;
  BREV_API_RECORD;
};

// An SSH or PGP key and its passphrase written together (the caller encodes it).
struct KeyPairWrite {
  std::optional<std::string> ApprovalId;
  std::optional<bool> ApprovalRequired;
  std::optional<Time> ExpiresAt;
  KeyPairVersion Key;
  KeyPairVersion Passphrase;
  std::optional<KeyPairVersion> PassphraseBase;
  BREV_API_RECORD;
};

struct KeyPairResult {
  Secret Key;
  Secret Passphrase;
  BREV_API_RECORD;
};

struct VaultDeletion {
  Time DeletedAt;
  std::optional<std::int64_t> GrantsRevoked;
  std::string Id;
  Time RestorableUntil;
  BREV_API_RECORD;
};

// ---- Claim, registration, recovery and keys ----

// A Wrap that also names the Secret version whose data key it wraps.
struct AddressedWrap {
  std::string Blob;
  std::string RecipientKeyId;
  std::int64_t RecipientKeyVersion = 0;
  WrapRecipientKind RecipientKind;
  std::string SecretId;
  std::int64_t Version = 0;
  BREV_API_RECORD;
};

struct PostClaimTicketCompleteJSONBodyGrant {
  Bytes Attestation;
  std::string GrantId;
  std::string ScopeSeal;
  std::string SigningSeedWrap;
  std::string TargetId;
  BREV_API_RECORD;
};

struct PostClaimTicketCompleteJSONRequestBody {
  std::optional<std::string> AgentKeyPin;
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
  bool Active = false;
  std::optional<std::string> BackLink;
  api::BackupCodeFormat BackupCodeFormat;
  std::string BackupHkdfSalt;
  std::string BackupWrap;
  std::optional<std::string> BirthRecord;
  Time CreatedAt;
  std::int64_t KeyVersion = 0;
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
