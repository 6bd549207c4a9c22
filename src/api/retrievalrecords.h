// The API records of retrievals, Asks, Grants, Grant requests, discovery and TOTP codes.
// The conventions of every record (members, presence, types) are in api/records.h.
#pragma once

#include "api/problem.h"
#include "api/recordtypes.h"
#include "api/sharedrecords.h"

namespace brev::api {

// Only Target is a plain value here. An optional that holds 0 or false still counts as present, so
// Wait = 0 is a different request from an unset Wait, and testing Staged as a condition tests its
// presence, not its value.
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

// Value type of both SecretMeta and StagedMeta in Retrieval, so one shape serves live and staged
// values. Version is plain and reads 0 when the answer lacks it, while an absent StagedVersion or
// NextVersion stays distinguishable from 0.
struct RetrievalSecretMeta {
  // Three states: absent, false and true. Dereference only after checking presence.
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
  // Secrets and Staged are separate maps with the same value type, RawJSON; a secret type found in
  // one need not be in the other, so look up each on its own.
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

// Status is optional text: check that it is present before comparing it with AgentStatusLocked,
// and expect values without a constant.
struct RetrievalApprovalAgent {
  std::string DisplayName;
  std::string Id;
  std::optional<std::string> PublicKey;
  std::optional<AgentStatus> Status;
  BREV_API_RECORD;
};

// The counts start at 0, so a missing count cannot be told from a real zero.
struct RetrievalApprovalPattern {
  std::int64_t Approvals7d = 0;
  std::int64_t Denials7d = 0;
  std::optional<Time> LastDecidedAt;  // null when none
  BREV_API_RECORD;
};

// Names a secret by id and type only; the record has no member for its value.
struct RetrievalApprovalSecret {
  std::string Id;
  SecretType Type;
  BREV_API_RECORD;
};

// An Ask as read back with GET /retrieval-approvals/{rap}.
struct RetrievalApproval {
  std::optional<RetrievalApprovalAgent> Agent;
  // The api:: prefix is needed because the member has the same name as its type; unqualified, the
  // name would change meaning inside the struct and the declaration would be ill-formed.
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

// Note is a plain value here, unlike the optional Note of a retrieval request, so it is written
// even when empty.
struct PostGrantRequestsJSONRequestBody {
  std::optional<GrantAccess> Access;
  std::optional<bool> AskIfMissing;
  std::optional<std::string> Identity;
  std::string Note;
  std::string Target;
  std::optional<std::int64_t> Wait;
  BREV_API_RECORD;
};

// Type of the Added member of GrantRequest.
struct GrantRequestAdded {
  std::optional<std::string> Identity;
  std::string Target;
  BREV_API_RECORD;
};

// Unlike RetrievalApprovalAgent, this carries KeyPinned and ReadOnly, which also tell "not stated"
// from false.
struct GrantRequestAgent {
  std::string DisplayName;
  std::string Id;
  std::optional<bool> KeyPinned;
  std::optional<std::string> PublicKey;
  std::optional<bool> ReadOnly;
  std::optional<AgentStatus> Status;
  BREV_API_RECORD;
};

// The decision members are optional, so a request still pending can be held without them. AgentId
// is plain and can be read even when the nested Agent is absent.
struct GrantRequest {
  // Qualified because a later member is itself called GrantAccess. AgentGrant has no such member
  // and uses the bare type name.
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

// Access and EffectiveAccess are separate values and may differ; in either, anything but
// GrantAccessWrite means use only.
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

// Whether more pages follow is told by NextCursor, not by Items being empty. Elements(Items)
// covers a null list, but otherwise refers into this record, which must outlive the reference.
struct AgentGrantPage {
  List<AgentGrant> Items;
  std::optional<std::string> NextCursor;  // null on the last page
  BREV_API_RECORD;
};

// Innermost level of a DiscoveryMatch, which nests identities and, under each, auth methods. Id is
// optional here, unlike in RetrievalAuthMethod.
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

// Name is plain but Id may be absent, so code needing the id must check first.
struct DiscoveryMatchTarget {
  std::optional<std::string> Id;
  std::string Name;
  BREV_API_RECORD;
};

// Granted starts as false, so an answer that lacks it reads as not granted.
struct DiscoveryMatch {
  bool Granted = false;
  std::optional<std::string> Hint;
  List<DiscoveryMatchIdentity> Identities;
  DiscoveryMatchTarget Target;
  BREV_API_RECORD;
};

// The retrieval request without Field, Method, RunGroupId and Staged.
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

// Copying Code into an ordinary string would leave a copy that is not wiped. ExpiresIn is an
// integer, not a Time like the ExpiresAt members, and reads 0 when missing.
struct OwnerTotpCode {
  util::SecretString Code;
  std::int64_t ExpiresIn = 0;
  std::string SecretId;
  std::int64_t Version = 0;
  BREV_API_RECORD;
};

}  // namespace brev::api
