// Shared ground of the API records: the type aliases the records use, the enumerations (text on the wire),
// and the declaration of a record's member table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/jsonrecord.h"
#include "util/timeutil.h"

namespace brev::api {

using util::Time;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using List = std::optional<std::vector<T>>;
template <class T>
using Map = std::optional<std::map<std::string, T>>;

// The elements of a list member, none when it is absent.
template <class T>
const std::vector<T>& Elements(const List<T>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

// ---- Enumerations (text on the wire) ----

using SecretType = std::string;
inline constexpr std::string_view SecretTypePassword = "password";
inline constexpr std::string_view SecretTypeTotp = "totp";
inline constexpr std::string_view SecretTypeApiKey = "api-key";
inline constexpr std::string_view SecretTypeSshKey = "ssh-key";
inline constexpr std::string_view SecretTypePgpKey = "pgp-key";
inline constexpr std::string_view SecretTypePassphrase = "passphrase";
inline constexpr std::string_view SecretTypeConfigFile = "config-file";

using AuthMethodType = std::string;
inline constexpr std::string_view AuthMethodTypePassword = "password";
inline constexpr std::string_view AuthMethodTypePasswordTotp = "password+totp";
inline constexpr std::string_view AuthMethodTypeApiKey = "api-key";
inline constexpr std::string_view AuthMethodTypeSshKey = "ssh-key";
inline constexpr std::string_view AuthMethodTypePgpKey = "pgp-key";
inline constexpr std::string_view AuthMethodTypeConfigFile = "config-file";

using WrapRecipientKind = std::string;
inline constexpr std::string_view WrapRecipientKindPrincipal = "principal";
inline constexpr std::string_view WrapRecipientKindTenantKey = "tenant_key";

// "write" is use and change; absent or any other value is use only.
using GrantAccess = std::string;
inline constexpr std::string_view GrantAccessWrite = "write";

using AgentGrantStatus = std::string;
inline constexpr std::string_view AgentGrantStatusActive = "active";

using AgentStatus = std::string;
inline constexpr std::string_view AgentStatusLocked = "locked";

using AgentTrust = std::string;
inline constexpr std::string_view AgentTrustTrusted = "trusted";

using GrantRequestStatus = std::string;
inline constexpr std::string_view GrantRequestStatusPending = "pending";
inline constexpr std::string_view GrantRequestStatusApproved = "approved";
inline constexpr std::string_view GrantRequestStatusDenied = "denied";

using RetrievalApprovalState = std::string;
inline constexpr std::string_view RetrievalApprovalStatePending = "pending";
inline constexpr std::string_view RetrievalApprovalStateApproved = "approved";
inline constexpr std::string_view RetrievalApprovalStateConsumed = "consumed";
inline constexpr std::string_view RetrievalApprovalStateDenied = "denied";
inline constexpr std::string_view RetrievalApprovalStateTimedOut = "timed_out";

using BackupCodeFormat = std::string;
inline constexpr std::string_view BackupCodeFormatCrockfordB32V1 = "crockford-b32-v1";

using ProblemCode = std::string;  // the codes of the reason table
using ProblemReason = std::string;

using ProblemResource = std::string;
inline constexpr std::string_view ProblemResourceTarget = "target";
inline constexpr std::string_view ProblemResourceCredentialGroup = "credential_group";

using ProblemAmong = std::string;
inline constexpr std::string_view ProblemAmongField = "field";

// A field type: "password", "totp", "api-key", "ssh-key", "pgp-key", "config-file" (the SecretType values).
using PostRetrievalsJSONBodyField = std::string;

// Language codes of the names package.
using PostRecoveriesJSONBodyLanguage = std::string;
using PostRegistrationsJSONBodyLanguage = std::string;

// Enumerations whose values this program neither writes nor tests.
using RetrievalApprovalPendingState = std::string;
using SecretTotpParamsAlgorithm = std::string;
using PostAuthMethodsAmSecretsJSONBodyTotpParamsAlgorithm = std::string;
using RetrievalApprovalKind = std::string;
using RetrievalApprovalReason = std::string;
using GrantRequestKeyDelivery = std::string;
using AskAnswer = std::string;
using AgentCreateAnswer = std::string;
using EffectiveCountrySource = std::string;
using PrincipalKeyVersionStatus = std::string;
using KdfParamsFormat = std::string;
using ApprovalWindowAnswer = std::string;
using ApprovalWindowEndCause = std::string;
using ApprovalWindowEndReason = std::string;
using ApprovalWindowOpenedFrom = std::string;
using ApprovalWindowState = std::string;
using ApprovalWindowWidth = std::string;
using PushDetail = std::string;
using QuietHoursWindowDays = std::string;
using QuietHoursOverrideKind = std::string;

}  // namespace brev::api

// Declares the member table of a record (defined in the package's .cpp files).
#define BREV_API_RECORD static const util::JSONRecordDesc& JSONFields()
