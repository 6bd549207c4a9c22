/*
 * Binds the C++ members of the API's request bodies and answers to their JSON names, from agents,
 * enrollment and retrievals through grants, vault records and secrets to registrations, recoveries
 * and tenant keys. Each table expands to a definition of the record's JSONFields(), whose
 * descriptor is a function-local static: it is built on the first call and shared by later ones,
 * so it doesn't depend on the order in which source files are initialized. Nested records have
 * tables of their own. Member groups that several vault records share are written once as macros,
 * which are undefined again at the end, so a table that uses them must stand above that point.
 */
#include "api/records.h"

#include "api/recorddesc.h"

namespace brev::api {

// Who made a node of the vault graph, and its deletion: the same members in Secret, AuthMethod, Identity
// and Target.
#define BREV_API_CREATED_BY                                                                               \
  Opt<&S::CreatedBy>("created_by"), Opt<&S::CreatedByName>("created_by_name"),                         \
      Opt<&S::CreatedByPublicKey>("created_by_public_key"), Opt<&S::CreatedByStatus>("created_by_status")
// Expands to five entries with no comma at the end, so the table that uses it writes the comma.
// Target, for example, has seven entries of its own and ends up with twelve. Target takes only
// this group, while Identity, AuthMethod and Secret take the created-by group too. S is resolved
// where the macro is used, so the record must have all five members under these exact names.
// restorable_until isn't part of the group and is listed by each table itself. VaultDeletion
// doesn't use the group, as its deleted_at is Req.
#define BREV_API_DELETED_BY                                                                                       \
  Opt<&S::DeletedAt>("deleted_at"), Opt<&S::DeletedBy>("deleted_by"), Opt<&S::DeletedByName>("deleted_by_name"), \
      Opt<&S::DeletedByPublicKey>("deleted_by_public_key"), Opt<&S::DeletedByStatus>("deleted_by_status")

// The compiler checks that &S::CliVersion exists but not that the string beside it is right:
// swapping the names of two members of the same type still compiles. The entry kind is chosen for
// each record, not for each JSON name. grant_id is Nullable in Retrieval, Opt in GrantRequest and
// Req in PostClaimTicketCompleteJSONBodyGrant; likewise algorithm, digits and period are Req in
// SecretTotpParams but Opt in the totp_params of a secret being posted. So don't copy an entry
// from one table to another without checking its kind, and add an entry here when a record gains a
// member that JSON must carry.
BREV_API_FIELDS(Fingerprint,
                Opt<&S::CliVersion>("cli_version"),
                Opt<&S::Hostname>("hostname"),
                Opt<&S::Os>("os"))

BREV_API_FIELDS(AgentOrigin,
                Opt<&S::City>("city"),
                Opt<&S::Country>("country"),
                Req<&S::Ip>("ip"),
                Opt<&S::Latitude>("latitude"),
                Opt<&S::Locatable>("locatable"),
                Opt<&S::Longitude>("longitude"))

BREV_API_FIELDS(Wrap,
                Req<&S::Blob>("blob"),
                Req<&S::RecipientKeyId>("recipient_key_id"),
                Req<&S::RecipientKeyVersion>("recipient_key_version"),
                Req<&S::RecipientKind>("recipient_kind"))

BREV_API_FIELDS(Agent,
                Opt<&S::AllowedCountries>("allowed_countries"),
                Opt<&S::ApprovalWindowUntil>("approval_window_until"),
                Opt<&S::CreateAnswer>("create_answer"),
                Opt<&S::CreateAnswerUntil>("create_answer_until"),
                Req<&S::DisplayName>("display_name"),
                Opt<&S::EffectiveCountries>("effective_countries"),
                Opt<&S::ExcludedCountries>("excluded_countries"),
                Opt<&S::Fingerprint>("fingerprint"),
                Req<&S::Id>("id"),
                Opt<&S::KeyAttestation>("key_attestation"),
                Opt<&S::KeyPin>("key_pin"),
                Opt<&S::KeyVersion>("key_version"),
                Opt<&S::LastSeenAt>("last_seen_at"),
                Opt<&S::ObservedOrigins>("observed_origins"),
                Opt<&S::OrganizingUntil>("organizing_until"),
                Opt<&S::PublicKey>("public_key"),
                Opt<&S::ReadOnly>("read_only"),
                Opt<&S::SigningPinVersion>("signing_pin_version"),
                Req<&S::Status>("status"),
                Opt<&S::StatusReason>("status_reason"),
                Opt<&S::Trust>("trust"),
                Opt<&S::TrustedUntil>("trusted_until"))

BREV_API_FIELDS(AgentObservedOrigin,
                Opt<&S::Asn>("asn"),
                Opt<&S::City>("city"),
                Opt<&S::Country>("country"),
                Opt<&S::FirstSeenAt>("first_seen_at"),
                Req<&S::Ip>("ip"),
                Opt<&S::LastSeenAt>("last_seen_at"),
                Opt<&S::Latitude>("latitude"),
                Opt<&S::Locatable>("locatable"),
                Opt<&S::Longitude>("longitude"))

BREV_API_FIELDS(EffectiveCountry,
                Req<&S::Country>("country"),
                Req<&S::Source>("source"))

BREV_API_FIELDS(ExcludedCountry,
                Req<&S::Country>("country"),
                Req<&S::Dormant>("dormant"))

BREV_API_FIELDS(PostAgentEnrollmentDeviceJSONRequestBody,
                Opt<&S::AgentKeyProof>("agent_key_proof"),
                Req<&S::Fingerprint>("fingerprint"),
                Req<&S::PublicKey>("public_key"),
                Opt<&S::SuggestedName>("suggested_name"))

BREV_API_FIELDS(PostAgentEnrollmentDevicePollJSONRequestBody,
                Req<&S::DeviceCode>("device_code"),
                Req<&S::PublicKey>("public_key"))

BREV_API_FIELDS(EnrollmentSuccess,
                Req<&S::Agent>("agent"),
                Req<&S::AgentToken>("agent_token"),
                Opt<&S::SigningKeyProof>("signing_key_proof"),
                Opt<&S::SigningKeyVersion>("signing_key_version"),
                Req<&S::Tenant>("tenant"))

BREV_API_FIELDS(EnrollmentSuccessTenant,
                Req<&S::DisplayName>("display_name"),
                Opt<&S::Id>("id"))

BREV_API_FIELDS(CredentialGroup,
                Req<&S::Id>("id"),
                Req<&S::Name>("name"),
                Req<&S::Targets>("targets"))

BREV_API_FIELDS(CredentialGroupRef,
                Req<&S::Id>("id"),
                Req<&S::Name>("name"))

BREV_API_FIELDS(OrganizingCredential,
                Nullable<&S::GroupId>("group_id"),
                Req<&S::Id>("id"),
                Req<&S::Matchers>("matchers"),
                Req<&S::Name>("name"))

BREV_API_FIELDS(PostAgentOrganizingGroupsJSONRequestBody,
                Req<&S::Name>("name"))

BREV_API_FIELDS(PatchAgentOrganizingGroupsGrpJSONRequestBody,
                Req<&S::Name>("name"))

BREV_API_FIELDS(PutAgentOrganizingTargetsTgtGroupJSONRequestBody,
                Nullable<&S::GroupId>("group_id"))

BREV_API_FIELDS(PostRetrievalsJSONRequestBody,
                Opt<&S::ApprovalId>("approval_id"),
                Opt<&S::Field>("field"),
                Opt<&S::Identity>("identity"),
                Opt<&S::Method>("method"),
                Opt<&S::MinValidity>("min_validity"),
                Opt<&S::Note>("note"),
                Opt<&S::RunGroupId>("run_group_id"),
                Opt<&S::SecretTypes>("secret_types"),
                Opt<&S::Staged>("staged"),
                Req<&S::Target>("target"),
                Opt<&S::Wait>("wait"))

BREV_API_FIELDS(Retrieval,
                Req<&S::AuthMethod>("auth_method"),
                Nullable<&S::GrantId>("grant_id"),
                Req<&S::Identity>("identity"),
                Req<&S::SecretMeta>("secret_meta"),
                Req<&S::Secrets>("secrets"),
                Opt<&S::Staged>("staged"),
                Opt<&S::StagedMeta>("staged_meta"),
                Req<&S::Target>("target"))

BREV_API_FIELDS(RetrievalAuthMethod,
                Req<&S::Id>("id"),
                Req<&S::Type>("type"))

BREV_API_FIELDS(RetrievalIdentity,
                Req<&S::Id>("id"),
                Req<&S::Name>("name"))

BREV_API_FIELDS(RetrievalTarget,
                Req<&S::Id>("id"),
                Req<&S::Name>("name"))

BREV_API_FIELDS(RetrievalSecretMeta,
                Opt<&S::Empty>("empty"),
                Opt<&S::EnvName>("env_name"),
                Opt<&S::ExpiresAt>("expires_at"),
                Opt<&S::NextVersion>("next_version"),
                Req<&S::SecretId>("secret_id"),
                Opt<&S::StagedAt>("staged_at"),
                Opt<&S::StagedBy>("staged_by"),
                Opt<&S::StagedVersion>("staged_version"),
                Req<&S::Version>("version"))

BREV_API_FIELDS(RetrievalApprovalPending,
                Req<&S::ApprovalId>("approval_id"),
                Req<&S::ExpiresAt>("expires_at"),
                Req<&S::State>("state"))

BREV_API_FIELDS(RetrievalApproval,
                Opt<&S::Agent>("agent"),
                Opt<&S::AgentOrigin>("agent_origin"),
                Opt<&S::AgentOriginClearedAt>("agent_origin_cleared_at"),
                Opt<&S::ApprovalWindow>("approval_window"),
                Opt<&S::AuthMethod>("auth_method"),
                Opt<&S::ConsumedAt>("consumed_at"),
                Opt<&S::CreatedAt>("created_at"),
                Opt<&S::DecidedAt>("decided_at"),
                Opt<&S::DecidedBy>("decided_by"),
                Req<&S::ExpiresAt>("expires_at"),
                Opt<&S::GrantId>("grant_id"),
                Req<&S::Id>("id"),
                Opt<&S::Identity>("identity"),
                Req<&S::Kind>("kind"),
                Opt<&S::Pattern>("pattern"),
                Opt<&S::Reason>("reason"),
                Opt<&S::RunGroupId>("run_group_id"),
                Opt<&S::Secrets>("secrets"),
                Req<&S::State>("state"),
                Opt<&S::Target>("target"))

BREV_API_FIELDS(RetrievalApprovalAgent,
                Req<&S::DisplayName>("display_name"),
                Req<&S::Id>("id"),
                Opt<&S::PublicKey>("public_key"),
                Opt<&S::Status>("status"))

BREV_API_FIELDS(RetrievalApprovalPattern,
                Req<&S::Approvals7d>("approvals_7d"),
                Req<&S::Denials7d>("denials_7d"),
                Nullable<&S::LastDecidedAt>("last_decided_at"))

BREV_API_FIELDS(RetrievalApprovalSecret,
                Req<&S::Id>("id"),
                Req<&S::Type>("type"))

BREV_API_FIELDS(PostGrantRequestsJSONRequestBody,
                Opt<&S::Access>("access"),
                Opt<&S::AskIfMissing>("ask_if_missing"),
                Opt<&S::Identity>("identity"),
                Req<&S::Note>("note"),
                Req<&S::Target>("target"),
                Opt<&S::Wait>("wait"))

BREV_API_FIELDS(GrantRequest,
                Opt<&S::Access>("access"),
                Opt<&S::Added>("added"),
                Opt<&S::Agent>("agent"),
                Req<&S::AgentId>("agent_id"),
                Opt<&S::AgentOrigin>("agent_origin"),
                Opt<&S::AgentOriginClearedAt>("agent_origin_cleared_at"),
                Opt<&S::Answer>("answer"),
                Req<&S::CreatedAt>("created_at"),
                Opt<&S::Deadline>("deadline"),
                Opt<&S::DecidedAt>("decided_at"),
                Opt<&S::DecidedBy>("decided_by"),
                Opt<&S::DenyReason>("deny_reason"),
                Opt<&S::GrantAccess>("grant_access"),
                Opt<&S::GrantExpiresAt>("grant_expires_at"),
                Opt<&S::GrantId>("grant_id"),
                Req<&S::Id>("id"),
                Opt<&S::Identity>("identity"),
                Opt<&S::IdentityId>("identity_id"),
                Opt<&S::KeyDelivery>("key_delivery"),
                Opt<&S::Missing>("missing"),
                Opt<&S::Note>("note"),
                Req<&S::Status>("status"),
                Req<&S::Target>("target"),
                Opt<&S::TargetId>("target_id"))

BREV_API_FIELDS(GrantRequestAdded,
                Opt<&S::Identity>("identity"),
                Req<&S::Target>("target"))

BREV_API_FIELDS(GrantRequestAgent,
                Req<&S::DisplayName>("display_name"),
                Req<&S::Id>("id"),
                Opt<&S::KeyPinned>("key_pinned"),
                Opt<&S::PublicKey>("public_key"),
                Opt<&S::ReadOnly>("read_only"),
                Opt<&S::Status>("status"))

BREV_API_FIELDS(AgentGrant,
                Opt<&S::Access>("access"),
                Opt<&S::EffectiveAccess>("effective_access"),
                Opt<&S::ExpiresAt>("expires_at"),
                Opt<&S::Group>("group"),
                Req<&S::Id>("id"),
                Opt<&S::Identity>("identity"),
                Req<&S::Status>("status"),
                Req<&S::Target>("target"))

BREV_API_FIELDS(AgentGrantPage,
                Req<&S::Items>("items"),
                Nullable<&S::NextCursor>("next_cursor"))

BREV_API_FIELDS(DiscoveryMatch,
                Req<&S::Granted>("granted"),
                Opt<&S::Hint>("hint"),
                Opt<&S::Identities>("identities"),
                Req<&S::Target>("target"))

BREV_API_FIELDS(DiscoveryMatchIdentity,
                Opt<&S::AuthMethods>("auth_methods"),
                Opt<&S::Id>("id"),
                Opt<&S::Name>("name"))

BREV_API_FIELDS(DiscoveryMatchAuthMethod,
                Opt<&S::Id>("id"),
                Req<&S::SecretTypes>("secret_types"),
                Req<&S::Type>("type"))

BREV_API_FIELDS(DiscoveryMatchTarget,
                Opt<&S::Id>("id"),
                Req<&S::Name>("name"))

BREV_API_FIELDS(PostTotpCodesJSONRequestBody,
                Opt<&S::ApprovalId>("approval_id"),
                Opt<&S::Identity>("identity"),
                Opt<&S::MinValidity>("min_validity"),
                Opt<&S::Note>("note"),
                Opt<&S::SecretTypes>("secret_types"),
                Req<&S::Target>("target"),
                Opt<&S::Wait>("wait"))

BREV_API_FIELDS(PostSecretsSecTotpCodeJSONRequestBody,
                Opt<&S::MinValidity>("min_validity"),
                Opt<&S::Version>("version"))

BREV_API_FIELDS(OwnerTotpCode,
                Req<&S::Code>("code"),
                Req<&S::ExpiresIn>("expires_in"),
                Req<&S::SecretId>("secret_id"),
                Req<&S::Version>("version"))

BREV_API_FIELDS(Target,
                Req<&S::CreatedAt>("created_at"),
                BREV_API_DELETED_BY,
                Opt<&S::Group>("group"),
                Req<&S::Id>("id"),
                Req<&S::Identities>("identities"),
                Req<&S::Matchers>("matchers"),
                Req<&S::Name>("name"),
                Opt<&S::RestorableUntil>("restorable_until"))

BREV_API_FIELDS(TargetPage,
                Req<&S::Items>("items"),
                Nullable<&S::NextCursor>("next_cursor"))

BREV_API_FIELDS(Matcher,
                Req<&S::Id>("id"),
                Req<&S::Pattern>("pattern"))

BREV_API_FIELDS(Identity,
                Opt<&S::AlwaysAsk>("always_ask"),
                Req<&S::AuthMethods>("auth_methods"),
                BREV_API_CREATED_BY,
                BREV_API_DELETED_BY,
                Req<&S::Id>("id"),
                Req<&S::Name>("name"),
                Opt<&S::RestorableUntil>("restorable_until"))

BREV_API_FIELDS(AuthMethod,
                BREV_API_CREATED_BY,
                BREV_API_DELETED_BY,
                Opt<&S::EnvName>("env_name"),
                Opt<&S::EnvNames>("env_names"),
                Req<&S::Id>("id"),
                Opt<&S::RestorableUntil>("restorable_until"),
                Req<&S::Secrets>("secrets"),
                Req<&S::Type>("type"))

BREV_API_FIELDS(Secret,
                Req<&S::ApprovalRequired>("approval_required"),
                Req<&S::CreatedAt>("created_at"),
                BREV_API_CREATED_BY,
                BREV_API_DELETED_BY,
                Opt<&S::ExpiresAt>("expires_at"),
                Req<&S::Id>("id"),
                Opt<&S::NextVersion>("next_version"),
                Opt<&S::RestorableUntil>("restorable_until"),
                Opt<&S::RotatedAt>("rotated_at"),
                Opt<&S::StagedAt>("staged_at"),
                Opt<&S::StagedBy>("staged_by"),
                Opt<&S::StagedByName>("staged_by_name"),
                Opt<&S::StagedByPublicKey>("staged_by_public_key"),
                Opt<&S::StagedByStatus>("staged_by_status"),
                Opt<&S::StagedExpiresAt>("staged_expires_at"),
                Opt<&S::StagedVersion>("staged_version"),
                Opt<&S::TotpParams>("totp_params"),
                Req<&S::Type>("type"),
                Req<&S::Version>("version"))

BREV_API_FIELDS(SecretTotpParams,
                Req<&S::Algorithm>("algorithm"),
                Req<&S::Digits>("digits"),
                Req<&S::Period>("period"))

BREV_API_FIELDS(Recipient,
                Opt<&S::KeyAttestation>("key_attestation"),
                Req<&S::KeyId>("key_id"),
                Opt<&S::KeyPin>("key_pin"),
                Req<&S::KeyVersion>("key_version"),
                Req<&S::Kind>("kind"),
                Req<&S::PublicKey>("public_key"))

BREV_API_FIELDS(PostAuthMethodsAmSecretsJSONRequestBody,
                Opt<&S::ApprovalId>("approval_id"),
                Opt<&S::ApprovalRequired>("approval_required"),
                Opt<&S::Ciphertext>("ciphertext"),
                Opt<&S::ExpiresAt>("expires_at"),
                Opt<&S::SecretId>("secret_id"),
                Opt<&S::Signature>("signature"),
                Opt<&S::TotpParams>("totp_params"),
                Req<&S::Type>("type"),
                Opt<&S::Value>("value"),
                Opt<&S::Wraps>("wraps"))

BREV_API_FIELDS(PostAuthMethodsAmSecretsJSONBodyTotpParams,
                Opt<&S::Algorithm>("algorithm"),
                Opt<&S::Digits>("digits"),
                Opt<&S::Period>("period"))

BREV_API_FIELDS(StageSecretRequest,
                Opt<&S::ApprovalId>("approval_id"),
                Opt<&S::Ciphertext>("ciphertext"),
                Opt<&S::ExpiresAt>("expires_at"),
                Opt<&S::Signature>("signature"),
                Opt<&S::Value>("value"),
                Req<&S::Version>("version"),
                Opt<&S::Wraps>("wraps"))

BREV_API_FIELDS(PatchSecretsSecJSONRequestBody,
                Opt<&S::ApprovalRequired>("approval_required"),
                Opt<&S::ExpiresAt>("expires_at"))

BREV_API_FIELDS(KeyPairWrite,
                Opt<&S::ApprovalId>("approval_id"),
                Opt<&S::ApprovalRequired>("approval_required"),
                Opt<&S::ExpiresAt>("expires_at"),
                Req<&S::Key>("key"),
                Req<&S::Passphrase>("passphrase"),
                Opt<&S::PassphraseBase>("passphrase_base"))

BREV_API_FIELDS(KeyPairVersion,
                Req<&S::Ciphertext>("ciphertext"),
                Opt<&S::Empty>("empty"),
                Req<&S::SecretId>("secret_id"),
                Req<&S::Signature>("signature"),
                Req<&S::Version>("version"),
                Req<&S::Wraps>("wraps"))

BREV_API_FIELDS(KeyPairResult,
                Req<&S::Key>("key"),
                Req<&S::Passphrase>("passphrase"))

BREV_API_FIELDS(VaultDeletion,
                Req<&S::DeletedAt>("deleted_at"),
                Opt<&S::GrantsRevoked>("grants_revoked"),
                Req<&S::Id>("id"),
                Req<&S::RestorableUntil>("restorable_until"))

BREV_API_FIELDS(PostClaimTicketCompleteJSONRequestBody,
                Opt<&S::AgentKeyPin>("agent_key_pin"),
                Opt<&S::ExpectedCredentialEpoch>("expected_credential_epoch"),
                Req<&S::Grants>("grants"),
                Req<&S::HumanPublicKey>("human_public_key"),
                Req<&S::OwnerWrap>("owner_wrap"),
                Req<&S::TicketId>("ticket_id"),
                Opt<&S::Wraps>("wraps"))

BREV_API_FIELDS(PostClaimTicketCompleteJSONBodyGrant,
                Req<&S::Attestation>("attestation"),
                Req<&S::GrantId>("grant_id"),
                Req<&S::ScopeSeal>("scope_seal"),
                Req<&S::SigningSeedWrap>("signing_seed_wrap"),
                Req<&S::TargetId>("target_id"))

BREV_API_FIELDS(AddressedWrap,
                Req<&S::Blob>("blob"),
                Req<&S::RecipientKeyId>("recipient_key_id"),
                Req<&S::RecipientKeyVersion>("recipient_key_version"),
                Req<&S::RecipientKind>("recipient_kind"),
                Req<&S::SecretId>("secret_id"),
                Req<&S::Version>("version"))

BREV_API_FIELDS(PostRegistrationsRedeemJSONRequestBody,
                Req<&S::InviteToken>("invite_token"),
                Req<&S::Mailbox>("mailbox"))

BREV_API_FIELDS(PendingRegistration,
                Req<&S::CodeExpiresAt>("code_expires_at"),
                Req<&S::ExpiresAt>("expires_at"),
                Req<&S::PendingId>("pending_id"))

BREV_API_FIELDS(PostRegistrationsVerifyJSONRequestBody,
                Req<&S::Code>("code"),
                Req<&S::PendingId>("pending_id"))

BREV_API_FIELDS(PostRegistrationsResendJSONRequestBody,
                Req<&S::PendingId>("pending_id"))

BREV_API_FIELDS(PostRegistrationsJSONRequestBody,
                Req<&S::CodeCustodyAttestation>("code_custody_attestation"),
                Opt<&S::DisplayName>("display_name"),
                Opt<&S::Fingerprint>("fingerprint"),
                Opt<&S::Language>("language"),
                Req<&S::Proof>("proof"),
                Req<&S::PublicKey>("public_key"),
                Req<&S::TenantKey>("tenant_key"))

BREV_API_FIELDS(PostRegistrationsSponsoredJSONRequestBody,
                Req<&S::CodeCustodyAttestation>("code_custody_attestation"),
                Opt<&S::DisplayName>("display_name"),
                Opt<&S::Fingerprint>("fingerprint"),
                Opt<&S::Language>("language"),
                Req<&S::Proof>("proof"),
                Req<&S::PublicKey>("public_key"),
                Req<&S::TenantKey>("tenant_key"))

BREV_API_FIELDS(PostRegistrationsSponsoredCollectJSONRequestBody,
                Req<&S::PickupToken>("pickup_token"))

BREV_API_FIELDS(TenantKeyBirthSet,
                Req<&S::BackupCodeFormat>("backup_code_format"),
                Req<&S::BackupHkdfSalt>("backup_hkdf_salt"),
                Req<&S::BackupWrap>("backup_wrap"),
                Req<&S::BirthRecord>("birth_record"),
                Req<&S::KeyVersion>("key_version"),
                Req<&S::OwnerAttestation>("owner_attestation"),
                Req<&S::OwnerWrap>("owner_wrap"),
                Req<&S::PublicKey>("public_key"),
                Req<&S::SigningPublicKey>("signing_public_key"))

BREV_API_FIELDS(PostRecoveriesJSONRequestBody,
                Req<&S::Language>("language"),
                Req<&S::TenantId>("tenant_id"))

BREV_API_FIELDS(PostRecoveriesVerifyJSONRequestBody,
                Req<&S::Code>("code"),
                Req<&S::TenantId>("tenant_id"))

BREV_API_FIELDS(PostRecoveriesRequestJSONRequestBody,
                Opt<&S::CodeCustodyAttestation>("code_custody_attestation"),
                Opt<&S::DisplayName>("display_name"),
                Opt<&S::Fingerprint>("fingerprint"),
                Opt<&S::OwnerAttestation>("owner_attestation"),
                Opt<&S::OwnerWrap>("owner_wrap"),
                Req<&S::Proof>("proof"),
                Req<&S::PublicKey>("public_key"),
                Opt<&S::TenantKey>("tenant_key"),
                Opt<&S::TenantKeyVersion>("tenant_key_version"))

BREV_API_FIELDS(PostRecoveriesStatusJSONRequestBody,
                Req<&S::RecoveryToken>("recovery_token"))

BREV_API_FIELDS(PostRecoveriesCompleteJSONRequestBody,
                Req<&S::PublicKey>("public_key"),
                Req<&S::RecoveryToken>("recovery_token"))

BREV_API_FIELDS(TenantKeyVersion,
                Req<&S::Active>("active"),
                Opt<&S::BackLink>("back_link"),
                Req<&S::BackupCodeFormat>("backup_code_format"),
                Req<&S::BackupHkdfSalt>("backup_hkdf_salt"),
                Req<&S::BackupWrap>("backup_wrap"),
                Opt<&S::BirthRecord>("birth_record"),
                Req<&S::CreatedAt>("created_at"),
                Req<&S::KeyVersion>("key_version"),
                Opt<&S::Locked>("locked"),
                Opt<&S::OwnerAttestation>("owner_attestation"),
                Opt<&S::OwnerPrincipalKeyRef>("owner_principal_key_ref"),
                Opt<&S::OwnerWrap>("owner_wrap"),
                Opt<&S::PredecessorWrap>("predecessor_wrap"),
                Req<&S::PublicKey>("public_key"),
                Opt<&S::SigningPublicKey>("signing_public_key"))

BREV_API_FIELDS(PrincipalKeyVersion,
                Req<&S::CreatedAt>("created_at"),
                Opt<&S::KdfParams>("kdf_params"),
                Req<&S::KeyVersion>("key_version"),
                Req<&S::PrincipalId>("principal_id"),
                Req<&S::PublicKey>("public_key"),
                Req<&S::Status>("status"),
                Opt<&S::WrappedPrivateKey>("wrapped_private_key"))

BREV_API_FIELDS(KdfParams,
                Req<&S::Format>("format"))

BREV_API_FIELDS(TenantSigningKey,
                Req<&S::Active>("active"),
                Req<&S::KeyVersion>("key_version"),
                Opt<&S::SigningLink>("signing_link"),
                Req<&S::SigningPublicKey>("signing_public_key"),
                Req<&S::TenantPublicKey>("tenant_public_key"))

#undef BREV_API_CREATED_BY
#undef BREV_API_DELETED_BY

}  // namespace brev::api
