// The answer records that the typed operations decode (member names as on the wire, read leniently).
// Tokens, proofs, codes and values in the clear are util::SecretString, decoded straight into wiping memory.
// Records of the API itself (Agent, Retrieval, Target...) are in package api.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/accountrecords.h"
#include "api/agentrecords.h"
#include "api/retrievalrecords.h"
#include "util/jsonrecord.h"
#include "util/timeutil.h"

namespace brev::client {

using util::Time;

// ---- Enrolment, self, Asks and organizing ----

struct DeviceFlowStart {
  util::SecretString DeviceCode;
  std::string UserCode;
  std::string VerificationUri;
  std::string VerificationUriComplete;
  // Number members in these records start at 0 and flags at false, since a built-in type without
  // an initialiser would hold an indeterminate value in a default-initialised record.
  std::int64_t Interval = 0;
  // A plain number, not a Time like the ExpiresAt members elsewhere, so it has to be counted from
  // the moment the answer arrived.
  std::int64_t ExpiresIn = 0;
  static const util::JSONRecordDesc& JSONFields();
};

// A Tenant as named in several answers.
struct TenantRef {
  std::string Id;
  std::string DisplayName;
  static const util::JSONRecordDesc& JSONFields();
};

struct PendingRecovery {
  std::string Id;
  std::string Status;
  Time RequestedAt;
  Time CompletableAt;
  Time ExpiresAt;
  static const util::JSONRecordDesc& JSONFields();
};

struct AgentSelf {
  api::Agent Agent;
  TenantRef Tenant;
  // The type is written client::PendingRecovery because the member has the same name. Unqualified,
  // the name would change meaning inside the class, which compilers may reject. An empty value
  // means that the answer reported no pending recovery.
  std::optional<client::PendingRecovery> PendingRecovery;
  static const util::JSONRecordDesc& JSONFields();
};

struct Discovery {
  std::vector<api::DiscoveryMatch> Matches;
  static const util::JSONRecordDesc& JSONFields();
};

struct Organizing {
  Time Until;
  std::vector<api::CredentialGroup> Groups;
  std::vector<api::OrganizingCredential> Credentials;
  static const util::JSONRecordDesc& JSONFields();
};

// Becomes the Code member of TotpCodeAnswer when a code is handed out at once, without waiting for
// an approval.
struct TotpCodeResult {
  util::SecretString Code;
  std::int64_t ExpiresIn = 0;
  std::optional<std::string> GrantId;
  static const util::JSONRecordDesc& JSONFields();
};

// The answer of GET /vault/signing-keys.
struct SigningKeyList {
  std::vector<api::TenantSigningKey> SigningKeys;
  static const util::JSONRecordDesc& JSONFields();
};

// ---- Claim tickets ----

struct ClaimMinted {
  std::string Ticket;
  std::string TicketId;
  Time ExpiresAt;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimHuman {
  // Empty and 0 are different answers, so test has_value() rather than comparing with 0.
  std::optional<std::int64_t> ExpectedCredentialEpoch;
  std::string Id;
  std::string PublicKey;
  std::string KeyBinding;
  std::int64_t TenantKeyVersion = 0;
  std::string TenantPublicKey;
  Time StagedAt;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimStatus {
  std::optional<std::string> StagingMode;
  std::string TicketId;
  std::string Status;
  Time ExpiresAt;
  // Held by value in a std::optional, which needs the complete type. ClaimHuman must therefore
  // stay defined above this struct; a forward declaration is not enough.
  std::optional<ClaimHuman> Human;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimGrantee {
  std::string Kind;
  std::string KeyId;
  std::int64_t KeyVersion = 0;
  std::string PublicKey;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimMaterialItem {
  std::string SecretId;
  std::int64_t Version = 0;
  bool Staged = false;
  // Version of the tenant key that DekWrap goes with, separate from Version of the secret above.
  // Choosing a key by the wrong one of the two would pick a key that does not fit the wrap.
  std::int64_t TenantKeyVersion = 0;
  std::string DekWrap;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimMaterialTarget {
  std::string Id;
  std::string Name;
  std::vector<ClaimMaterialItem> Items;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimMaterial {
  std::string TicketId;
  std::string TenantId;
  // Embedded by value, so ClaimGrantee has to be defined before this struct.
  ClaimGrantee Grantee;
  std::vector<ClaimMaterialTarget> Targets;
  // An integer despite its flag-like name. Compare it with a number, since converting it to bool
  // would lose how large it is.
  std::int64_t Locked = 0;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimGrant {
  std::string Id;
  std::string TargetId;
  static const util::JSONRecordDesc& JSONFields();
};

struct ClaimDone {
  std::string Status;
  std::string TenantId;
  Time ClaimedAt;
  std::int64_t KeyVersion = 0;
  std::vector<ClaimGrant> Grants;
  static const util::JSONRecordDesc& JSONFields();
};

// ---- Recovery ----

struct RecoveryCodeSent {
  // A duration in seconds: 600 would mean ten minutes. It says nothing about when the count began,
  // so a caller that shows a deadline must note its own start time.
  std::int64_t CodeValidForSeconds = 0;
  static const util::JSONRecordDesc& JSONFields();
};

struct RecoveryTenantKey {
  std::int64_t KeyVersion = 0;
  // Starts false, so a key that was not marked active is not taken for the active one by default.
  bool Active = false;
  std::string PublicKey;
  std::string BackupWrap;
  std::string BackupHkdfSalt;
  std::string BackupCodeFormat;
  std::optional<std::string> SigningPublicKey;
  std::optional<std::string> BirthRecord;
  static const util::JSONRecordDesc& JSONFields();
};

struct RecoveryVerified {
  util::SecretString Proof;
  Time ProofExpiresAt;
  std::string TenantId;
  std::string AgentId;
  // Set when the answer carries a deletion time, so callers can branch on has_value() without
  // treating some special Time as "not deleted".
  std::optional<Time> TenantDeletedAt;
  // Each entry carries its own KeyVersion and Active flag. Select by those rather than by
  // position, since nothing here promises an order.
  std::vector<RecoveryTenantKey> TenantKeys;
  static const util::JSONRecordDesc& JSONFields();
};

struct RecoveryFiled {
  std::string RecoveryId;
  // SecretString, unlike the RecoveryId beside it: the id names the recovery, the token is a
  // credential. Copying the token into a std::string would leave a copy that is not wiped.
  util::SecretString RecoveryToken;
  std::string TenantId;
  Time CompletableAt;
  Time ExpiresAt;
  static const util::JSONRecordDesc& JSONFields();
};

struct RecoveryStatus {
  std::string RecoveryId;
  std::string TenantId;
  std::string Status;
  Time CompletableAt;
  Time ExpiresAt;
  std::string AgentId;
  std::string KeyMode;
  static const util::JSONRecordDesc& JSONFields();
};

struct RecoveryCompleted {
  util::SecretString AgentToken;
  api::Agent Agent;
  TenantRef Tenant;
  std::string KeyMode;
  std::int64_t TenantKeyVersion = 0;
  // Tells a recovery that also brought back a deleted tenant from an ordinary one. False is the
  // default.
  bool RestoredFromDeletion = false;
  static const util::JSONRecordDesc& JSONFields();
};

struct RecoveryNewAgent {
  std::string Id;
  std::string DisplayName;
  std::string KeyFingerprint;
  static const util::JSONRecordDesc& JSONFields();
};

// The view of a recovery with its requesting side: besides the times it names the key mode and the
// new agent, which PendingRecovery leaves out.
struct RecoveryPending {
  std::string Id;
  std::string Status;
  Time RequestedAt;
  Time CompletableAt;
  Time ExpiresAt;
  std::string KeyMode;
  std::int64_t TenantKeyVersion = 0;
  RecoveryNewAgent NewAgent;
  static const util::JSONRecordDesc& JSONFields();
};

// ---- Registration and the vault keys ----

struct RegistrationVerified {
  util::SecretString Proof;
  Time ProofExpiresAt;
  std::string TenantId;
  std::string PrincipalId;
  static const util::JSONRecordDesc& JSONFields();
};

struct RegistrationCode {
  Time CodeExpiresAt;
  static const util::JSONRecordDesc& JSONFields();
};

struct RegistrationSuccess {
  util::SecretString AgentToken;
  api::Agent Agent;
  TenantRef Tenant;
  static const util::JSONRecordDesc& JSONFields();
};

struct SponsoredMint {
  util::SecretString SponsorToken;
  util::SecretString PickupToken;
  Time ExpiresAt;
  std::string TenantId;
  std::string PrincipalId;
  static const util::JSONRecordDesc& JSONFields();
};

struct SponsoredWaiting {
  std::string Status;
  // Belongs to the waiting case of SponsoredCollected, so it bounds how long polling can make
  // sense.
  Time ExpiresAt;
  static const util::JSONRecordDesc& JSONFields();
};

struct VaultKeys {
  std::string TenantId;
  std::vector<api::PrincipalKeyVersion> PrincipalKeys;
  std::vector<api::TenantKeyVersion> TenantKeys;
  static const util::JSONRecordDesc& JSONFields();
};

// ---- Owner reads ----

struct RevealedSecret {
  std::string Type;
  std::int64_t Version = 0;
  std::optional<std::string> Ciphertext;
  std::optional<std::string> DekWrap;
  // Meaningful together with DekWrap, as it names the tenant key version of the wrap. Both are
  // optional, so test them before opening the ciphertext.
  std::optional<std::int64_t> TenantKeyVersion;
  std::optional<std::string> TargetId;
  std::optional<std::string> IdentityId;
  std::optional<std::string> AuthMethodId;
  std::optional<std::string> Signature;
  // The value in the clear, hence the SecretString inside the optional. Ciphertext and DekWrap are
  // encrypted and stay ordinary strings.
  std::optional<util::SecretString> Value;
  static const util::JSONRecordDesc& JSONFields();
};

}  // namespace brev::client

namespace brev::client {

// ---- Arguments and outcomes of the typed operations ----

// What POST /retrievals and POST /totp-codes ask for.
struct RetrieveOptions {
  std::string Target;
  std::string Identity;
  std::string Method;      // retrievals only
  std::string ApprovalID;
  std::string Field;       // retrievals only
  std::int64_t MinValidity = 0;  // seconds
  bool Staged = false;     // retrievals only
  std::string RunGroupID;  // retrievals only
  // The Secret types this build opens (retrievals only); absent sends the four defaults.
  std::optional<std::vector<std::string>> SecretTypes;
  std::string Note;
  std::int64_t Wait = 0;  // seconds
};

// Exactly one of the two is set: the Credential handed over, or the Ask that was filed.
struct Retrieved {
  // A default-constructed Retrieved has neither member set, and the type itself does not enforce
  // the rule above. Whoever builds one must fill one side, and readers must test before
  // dereferencing.
  std::optional<api::Retrieval> Retrieval;
  std::optional<api::RetrievalApprovalPending> Pending;
};

// Same shape as Retrieved, for TOTP codes: either the code itself or the Ask that waits for
// approval. Test the optionals before use.
struct TotpCodeAnswer {
  std::optional<TotpCodeResult> Code;
  std::optional<api::RetrievalApprovalPending> Pending;
};

struct FiledGrantRequest {
  api::GrantRequest Request;
  // Lets a caller tell a fresh Ask from an existing one that came back, although Request is filled
  // in the same way for both.
  bool Created = false;  // answered 201: a new Ask was filed (else an open one was returned)
};

// Exactly one of the two is set.
struct SponsoredCollected {
  std::optional<RegistrationSuccess> Success;
  std::optional<SponsoredWaiting> Waiting;
};

}  // namespace brev::client
