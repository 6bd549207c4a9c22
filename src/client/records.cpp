/*
 * Ties the C++ members of the client's answer records to their JSON names, one descriptor per
 * record, so that a generic JSON codec can walk a record without hand-written parsing code. The
 * choice of wrapper carries the shape: JSONReq for plain members, JSONOpt and JSONNullable for
 * members held in a std::optional. Records nest, so decoding an outer answer such as ClaimMaterial
 * leads on to the descriptors of the records inside it. The descriptors hold no per-answer state
 * and can be fetched in whatever order the codec needs.
 */
#include "client/records.h"

namespace brev::client {

using util::JSONNullable;
using util::JSONOpt;
using util::JSONReq;

// The member pointers are template arguments, so renaming a member breaks the build here. The JSON
// names are plain text that the compiler can't check, so a misspelt one would still build.
const util::JSONRecordDesc& DeviceFlowStart::JSONFields() {
  // A function-local static is built on the first call, with thread-safe initialisation guaranteed
  // by the language. Later calls return the same object, so callers may keep the reference instead
  // of copying the descriptor.
  static const util::JSONRecordDesc d{"DeviceFlowStart",
    {JSONReq<&DeviceFlowStart::DeviceCode>("device_code"), JSONReq<&DeviceFlowStart::UserCode>("user_code"), JSONReq<&DeviceFlowStart::VerificationUri>("verification_uri"), JSONReq<&DeviceFlowStart::VerificationUriComplete>("verification_uri_complete"), JSONReq<&DeviceFlowStart::Interval>("interval"), JSONReq<&DeviceFlowStart::ExpiresIn>("expires_in")}};
  return d;
}

// Shared by AgentSelf, RecoveryCompleted and RegistrationSuccess through their Tenant member, so a
// changed JSON name here changes how those three answers are read.
const util::JSONRecordDesc& TenantRef::JSONFields() {
  static const util::JSONRecordDesc d{"TenantRef",
    {JSONReq<&TenantRef::Id>("id"), JSONReq<&TenantRef::DisplayName>("display_name")}};
  return d;
}

// Describes the object nested under "pending_recovery" in AgentSelf. RecoveryPending uses these
// same five names and adds three more, so a change to the common ones probably concerns both.
const util::JSONRecordDesc& PendingRecovery::JSONFields() {
  static const util::JSONRecordDesc d{"PendingRecovery",
    {JSONReq<&PendingRecovery::Id>("id"), JSONReq<&PendingRecovery::Status>("status"), JSONReq<&PendingRecovery::RequestedAt>("requested_at"), JSONReq<&PendingRecovery::CompletableAt>("completable_at"), JSONReq<&PendingRecovery::ExpiresAt>("expires_at")}};
  return d;
}

// Inside this record the name PendingRecovery means the data member, not the struct, which is why
// its address can be taken here. JSONOpt matches its std::optional type.
const util::JSONRecordDesc& AgentSelf::JSONFields() {
  static const util::JSONRecordDesc d{"AgentSelf",
    {JSONReq<&AgentSelf::Agent>("agent"), JSONReq<&AgentSelf::Tenant>("tenant"), JSONOpt<&AgentSelf::PendingRecovery>("pending_recovery")}};
  return d;
}

// The answer is an object with a single array in it, not a bare array, so the list needs this
// wrapper record to be decoded.
const util::JSONRecordDesc& Discovery::JSONFields() {
  static const util::JSONRecordDesc d{"Discovery",
    {JSONReq<&Discovery::Matches>("matches")}};
  return d;
}

const util::JSONRecordDesc& Organizing::JSONFields() {
  static const util::JSONRecordDesc d{"Organizing",
    {JSONReq<&Organizing::Until>("until"), JSONReq<&Organizing::Groups>("groups"), JSONReq<&Organizing::Credentials>("credentials")}};
  return d;
}

// "grant_id" may be null, which leaves GrantId empty. Code that uses the grant has to test the
// optional first.
const util::JSONRecordDesc& TotpCodeResult::JSONFields() {
  static const util::JSONRecordDesc d{"TotpCodeResult",
    {JSONReq<&TotpCodeResult::Code>("code"), JSONReq<&TotpCodeResult::ExpiresIn>("expires_in"), JSONNullable<&TotpCodeResult::GrantId>("grant_id")}};
  return d;
}

const util::JSONRecordDesc& SigningKeyList::JSONFields() {
  static const util::JSONRecordDesc d{"SigningKeyList",
    {JSONReq<&SigningKeyList::SigningKeys>("signing_keys")}};
  return d;
}

// "ticket" and "ticket_id" are two separate strings of the same C++ type. Swapping their pointers
// would compile and silently exchange them, so check such pairs by eye.
const util::JSONRecordDesc& ClaimMinted::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimMinted",
    {JSONReq<&ClaimMinted::Ticket>("ticket"), JSONReq<&ClaimMinted::TicketId>("ticket_id"), JSONReq<&ClaimMinted::ExpiresAt>("expires_at")}};
  return d;
}

// "expected_credential_epoch" is nullable, so a null stays distinct from an epoch of 0. A plain
// integer member would merge the two cases.
const util::JSONRecordDesc& ClaimHuman::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimHuman",
    {JSONNullable<&ClaimHuman::ExpectedCredentialEpoch>("expected_credential_epoch"), JSONReq<&ClaimHuman::Id>("id"), JSONReq<&ClaimHuman::PublicKey>("public_key"), JSONReq<&ClaimHuman::KeyBinding>("key_binding"), JSONReq<&ClaimHuman::TenantKeyVersion>("tenant_key_version"), JSONReq<&ClaimHuman::TenantPublicKey>("tenant_public_key"), JSONReq<&ClaimHuman::StagedAt>("staged_at")}};
  return d;
}

// Uses the three wrappers side by side: "staging_mode" is optional, "human" is nullable and the
// rest are required. A non-null "human" is read through the descriptor of ClaimHuman.
const util::JSONRecordDesc& ClaimStatus::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimStatus",
    {JSONOpt<&ClaimStatus::StagingMode>("staging_mode"), JSONReq<&ClaimStatus::TicketId>("ticket_id"), JSONReq<&ClaimStatus::Status>("status"), JSONReq<&ClaimStatus::ExpiresAt>("expires_at"), JSONNullable<&ClaimStatus::Human>("human")}};
  return d;
}

const util::JSONRecordDesc& ClaimGrantee::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimGrantee",
    {JSONReq<&ClaimGrantee::Kind>("kind"), JSONReq<&ClaimGrantee::KeyId>("key_id"), JSONReq<&ClaimGrantee::KeyVersion>("key_version"), JSONReq<&ClaimGrantee::PublicKey>("public_key")}};
  return d;
}

// "version" and "tenant_key_version" are independent numbers of the same type: the first belongs
// to the secret, the second to the tenant key. Mixing them up would compile.
const util::JSONRecordDesc& ClaimMaterialItem::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimMaterialItem",
    {JSONReq<&ClaimMaterialItem::SecretId>("secret_id"), JSONReq<&ClaimMaterialItem::Version>("version"), JSONReq<&ClaimMaterialItem::Staged>("staged"), JSONReq<&ClaimMaterialItem::TenantKeyVersion>("tenant_key_version"), JSONReq<&ClaimMaterialItem::DekWrap>("dek_wrap")}};
  return d;
}

const util::JSONRecordDesc& ClaimMaterialTarget::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimMaterialTarget",
    {JSONReq<&ClaimMaterialTarget::Id>("id"), JSONReq<&ClaimMaterialTarget::Name>("name"), JSONReq<&ClaimMaterialTarget::Items>("items")}};
  return d;
}

// Root of a three-level answer: the targets each hold their items, and the grantee is a nested
// object beside them. "locked" is read as a number, not as a flag.
const util::JSONRecordDesc& ClaimMaterial::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimMaterial",
    {JSONReq<&ClaimMaterial::TicketId>("ticket_id"), JSONReq<&ClaimMaterial::TenantId>("tenant_id"), JSONReq<&ClaimMaterial::Grantee>("grantee"), JSONReq<&ClaimMaterial::Targets>("targets"), JSONReq<&ClaimMaterial::Locked>("locked")}};
  return d;
}

const util::JSONRecordDesc& ClaimGrant::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimGrant",
    {JSONReq<&ClaimGrant::Id>("id"), JSONReq<&ClaimGrant::TargetId>("target_id")}};
  return d;
}

// "key_version" and the grants come back together in this one answer. The grants are small id
// pairs, described by ClaimGrant.
const util::JSONRecordDesc& ClaimDone::JSONFields() {
  static const util::JSONRecordDesc d{"ClaimDone",
    {JSONReq<&ClaimDone::Status>("status"), JSONReq<&ClaimDone::TenantId>("tenant_id"), JSONReq<&ClaimDone::ClaimedAt>("claimed_at"), JSONReq<&ClaimDone::KeyVersion>("key_version"), JSONReq<&ClaimDone::Grants>("grants")}};
  return d;
}

const util::JSONRecordDesc& RecoveryCodeSent::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryCodeSent",
    {JSONReq<&RecoveryCodeSent::CodeValidForSeconds>("code_valid_for_seconds")}};
  return d;
}

// The signing public key and the birth record are nullable while the backup members are required,
// so code handling a tenant key must cope with the first two being empty.
const util::JSONRecordDesc& RecoveryTenantKey::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryTenantKey",
    {JSONReq<&RecoveryTenantKey::KeyVersion>("key_version"), JSONReq<&RecoveryTenantKey::Active>("active"), JSONReq<&RecoveryTenantKey::PublicKey>("public_key"), JSONReq<&RecoveryTenantKey::BackupWrap>("backup_wrap"), JSONReq<&RecoveryTenantKey::BackupHkdfSalt>("backup_hkdf_salt"), JSONReq<&RecoveryTenantKey::BackupCodeFormat>("backup_code_format"), JSONNullable<&RecoveryTenantKey::SigningPublicKey>("signing_public_key"), JSONNullable<&RecoveryTenantKey::BirthRecord>("birth_record")}};
  return d;
}

// "tenant_deleted_at" is nullable, so its presence is what marks a deleted tenant. A zero time
// would be a poor substitute, as it could not be told from a real value.
const util::JSONRecordDesc& RecoveryVerified::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryVerified",
    {JSONReq<&RecoveryVerified::Proof>("proof"), JSONReq<&RecoveryVerified::ProofExpiresAt>("proof_expires_at"), JSONReq<&RecoveryVerified::TenantId>("tenant_id"), JSONReq<&RecoveryVerified::AgentId>("agent_id"), JSONNullable<&RecoveryVerified::TenantDeletedAt>("tenant_deleted_at"), JSONReq<&RecoveryVerified::TenantKeys>("tenant_keys")}};
  return d;
}

const util::JSONRecordDesc& RecoveryFiled::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryFiled",
    {JSONReq<&RecoveryFiled::RecoveryId>("recovery_id"), JSONReq<&RecoveryFiled::RecoveryToken>("recovery_token"), JSONReq<&RecoveryFiled::TenantId>("tenant_id"), JSONReq<&RecoveryFiled::CompletableAt>("completable_at"), JSONReq<&RecoveryFiled::ExpiresAt>("expires_at")}};
  return d;
}

// Here and in RecoveryFiled the identifier travels as "recovery_id", whereas PendingRecovery and
// RecoveryPending call theirs "id". Keep the names apart when copying an entry between these
// records.
const util::JSONRecordDesc& RecoveryStatus::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryStatus",
    {JSONReq<&RecoveryStatus::RecoveryId>("recovery_id"), JSONReq<&RecoveryStatus::TenantId>("tenant_id"), JSONReq<&RecoveryStatus::Status>("status"), JSONReq<&RecoveryStatus::CompletableAt>("completable_at"), JSONReq<&RecoveryStatus::ExpiresAt>("expires_at"), JSONReq<&RecoveryStatus::AgentId>("agent_id"), JSONReq<&RecoveryStatus::KeyMode>("key_mode")}};
  return d;
}

// The first three names match those of RegistrationSuccess, so the token, agent and tenant can be
// handled alike after a recovery and after a registration.
const util::JSONRecordDesc& RecoveryCompleted::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryCompleted",
    {JSONReq<&RecoveryCompleted::AgentToken>("agent_token"), JSONReq<&RecoveryCompleted::Agent>("agent"), JSONReq<&RecoveryCompleted::Tenant>("tenant"), JSONReq<&RecoveryCompleted::KeyMode>("key_mode"), JSONReq<&RecoveryCompleted::TenantKeyVersion>("tenant_key_version"), JSONReq<&RecoveryCompleted::RestoredFromDeletion>("restored_from_deletion")}};
  return d;
}

const util::JSONRecordDesc& RecoveryNewAgent::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryNewAgent",
    {JSONReq<&RecoveryNewAgent::Id>("id"), JSONReq<&RecoveryNewAgent::DisplayName>("display_name"), JSONReq<&RecoveryNewAgent::KeyFingerprint>("key_fingerprint")}};
  return d;
}

// "new_agent" is an object of its own, read through RecoveryNewAgent, so its "id" does not collide
// with the "id" of the recovery at this level.
const util::JSONRecordDesc& RecoveryPending::JSONFields() {
  static const util::JSONRecordDesc d{"RecoveryPending",
    {JSONReq<&RecoveryPending::Id>("id"), JSONReq<&RecoveryPending::Status>("status"), JSONReq<&RecoveryPending::RequestedAt>("requested_at"), JSONReq<&RecoveryPending::CompletableAt>("completable_at"), JSONReq<&RecoveryPending::ExpiresAt>("expires_at"), JSONReq<&RecoveryPending::KeyMode>("key_mode"), JSONReq<&RecoveryPending::TenantKeyVersion>("tenant_key_version"), JSONReq<&RecoveryPending::NewAgent>("new_agent")}};
  return d;
}

const util::JSONRecordDesc& RegistrationVerified::JSONFields() {
  static const util::JSONRecordDesc d{"RegistrationVerified",
    {JSONReq<&RegistrationVerified::Proof>("proof"), JSONReq<&RegistrationVerified::ProofExpiresAt>("proof_expires_at"), JSONReq<&RegistrationVerified::TenantId>("tenant_id"), JSONReq<&RegistrationVerified::PrincipalId>("principal_id")}};
  return d;
}

// Gives an absolute time, "code_expires_at", while RecoveryCodeSent gives a number of seconds. The
// two can't be compared without first adding the seconds to a clock reading.
const util::JSONRecordDesc& RegistrationCode::JSONFields() {
  static const util::JSONRecordDesc d{"RegistrationCode",
    {JSONReq<&RegistrationCode::CodeExpiresAt>("code_expires_at")}};
  return d;
}

const util::JSONRecordDesc& RegistrationSuccess::JSONFields() {
  static const util::JSONRecordDesc d{"RegistrationSuccess",
    {JSONReq<&RegistrationSuccess::AgentToken>("agent_token"), JSONReq<&RegistrationSuccess::Agent>("agent"), JSONReq<&RegistrationSuccess::Tenant>("tenant")}};
  return d;
}

// Two different tokens arrive in one answer and both are SecretString, so exchanging their
// pointers would compile. The JSON name alone tells which is which.
const util::JSONRecordDesc& SponsoredMint::JSONFields() {
  static const util::JSONRecordDesc d{"SponsoredMint",
    {JSONReq<&SponsoredMint::SponsorToken>("sponsor_token"), JSONReq<&SponsoredMint::PickupToken>("pickup_token"), JSONReq<&SponsoredMint::ExpiresAt>("expires_at"), JSONReq<&SponsoredMint::TenantId>("tenant_id"), JSONReq<&SponsoredMint::PrincipalId>("principal_id")}};
  return d;
}

const util::JSONRecordDesc& SponsoredWaiting::JSONFields() {
  static const util::JSONRecordDesc d{"SponsoredWaiting",
    {JSONReq<&SponsoredWaiting::Status>("status"), JSONReq<&SponsoredWaiting::ExpiresAt>("expires_at")}};
  return d;
}

// "tenant_keys" holds api::TenantKeyVersion elements here, but RecoveryTenantKey elements in
// RecoveryVerified. The shared JSON name does not mean a shared shape.
const util::JSONRecordDesc& VaultKeys::JSONFields() {
  static const util::JSONRecordDesc d{"VaultKeys",
    {JSONReq<&VaultKeys::TenantId>("tenant_id"), JSONReq<&VaultKeys::PrincipalKeys>("principal_keys"), JSONReq<&VaultKeys::TenantKeys>("tenant_keys")}};
  return d;
}

// Type and version are required and the other eight members are nullable, so one record can carry
// either an encrypted value with its wrap or a value in the clear.
const util::JSONRecordDesc& RevealedSecret::JSONFields() {
  static const util::JSONRecordDesc d{"RevealedSecret",
    {JSONReq<&RevealedSecret::Type>("type"), JSONReq<&RevealedSecret::Version>("version"), JSONNullable<&RevealedSecret::Ciphertext>("ciphertext"), JSONNullable<&RevealedSecret::DekWrap>("dek_wrap"), JSONNullable<&RevealedSecret::TenantKeyVersion>("tenant_key_version"), JSONNullable<&RevealedSecret::TargetId>("target_id"), JSONNullable<&RevealedSecret::IdentityId>("identity_id"), JSONNullable<&RevealedSecret::AuthMethodId>("auth_method_id"), JSONNullable<&RevealedSecret::Signature>("signature"), JSONNullable<&RevealedSecret::Value>("value")}};
  return d;
}

}  // namespace brev::client
