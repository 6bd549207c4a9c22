// The API records of the vault graph (Credentials, logins, methods, fields) and of its writes.
// The conventions of every record (members, presence, types) are in api/records.h.
#pragma once

#include "api/recordtypes.h"
#include "api/sharedrecords.h"

namespace brev::api {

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

}  // namespace brev::api
