// Forward declarations of the answer records of package client (client/records.h), for headers that name a
// record without reaching into it.
#pragma once

namespace brev::client {

struct AgentSelf;
struct ClaimDone;
struct ClaimGrant;
struct ClaimGrantee;
struct ClaimHuman;
struct ClaimMaterial;
struct ClaimMaterialItem;
struct ClaimMaterialTarget;
struct ClaimMinted;
struct ClaimStatus;
struct DeviceFlowStart;
struct Discovery;
struct FiledGrantRequest;
struct Organizing;
struct PendingRecovery;
struct RecoveryCodeSent;
struct RecoveryCompleted;
struct RecoveryFiled;
struct RecoveryNewAgent;
struct RecoveryPending;
struct RecoveryStatus;
struct RecoveryTenantKey;
struct RecoveryVerified;
struct RegistrationCode;
struct RegistrationSuccess;
struct RegistrationVerified;
struct RetrieveOptions;
struct Retrieved;
struct RevealedSecret;
struct SigningKeyList;
struct SponsoredCollected;
struct SponsoredMint;
struct SponsoredWaiting;
struct TenantRef;
struct TotpCodeAnswer;
struct TotpCodeResult;
struct VaultKeys;

}  // namespace brev::client
