// Graph writes: changes to the shape of the vault rather than a Secret's value. What a new login or field
// must be sealed for, creating a login with its first field, adding a field, renaming a login, changing a
// field's environment name, creating a Credential from a save, looking a Credential up by name, and the
// four deletes. The callers plan the ids, seal the values and check the acknowledgements; only the
// coverage answer is checked here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/sharedrecords.h"
#include "api/vaultrecords.h"
#include "client/client.h"
#include "client/vaultwrites.h"
#include "client/writeintent.h"
#include "util/error.h"
#include "util/jsonrecord.h"

namespace brev::client {

// The coverage of a planned graph write: a WriterCoverage with the field id beside it (one JSON object).
struct GraphCoverage {
  WriterCoverage Coverage;
  std::string AuthMethodID;

  util::Status UnmarshalJSON(std::string_view data);
  util::Result<std::string> MarshalJSON() const;
};

// One Secret of a field to create.
struct GraphSecret {
  std::string SecretID;
  std::string Type;
  std::int64_t Version = 0;
  std::optional<util::SecretString> Value;  // a value the service keeps in the clear, such as a TOTP seed
  std::optional<std::string> Ciphertext;
  std::optional<std::vector<api::Wrap>> Wraps;
  std::optional<std::string> Signature;
  util::RawJSON ExpiresAt;  // left out when empty
  std::optional<bool> ApprovalRequired;
  std::optional<bool> Empty;
  static const util::JSONRecordDesc& JSONFields();
};

// A field to create.
struct GraphMethod {
  std::string AuthMethodID;
  std::string Type;
  util::RawJSON EnvName;                           // a name string or null; left out when empty
  std::optional<std::vector<GraphSecret>> Secrets;  // null when there is no list
  std::string ApprovalID;                          // left out when empty
  static const util::JSONRecordDesc& JSONFields();
};

struct NewMatcher {
  std::string Pattern;
  static const util::JSONRecordDesc& JSONFields();
};

struct NewCredentialLogin {
  std::string IdentityID;
  std::string Name;
  GraphMethod AuthMethod;
  static const util::JSONRecordDesc& JSONFields();
};

// The body of a Credential created by a save.
struct NewCredential {
  std::string TargetID;
  std::string Name;
  std::vector<NewMatcher> Matchers;
  std::string Group;  // left out when empty
  NewCredentialLogin Identity;
  std::string ApprovalID;  // left out when empty
  static const util::JSONRecordDesc& JSONFields();
};

// ---- A Credential looked up by name ----

struct CredentialTarget {
  std::string ID;
  std::string Name;
  std::vector<std::string> Matchers;
  static const util::JSONRecordDesc& JSONFields();
};

struct CredentialSecret {
  std::string ID;
  std::string Type;
  std::int64_t Version = 0;
  bool ApprovalRequired = false;
  static const util::JSONRecordDesc& JSONFields();
};

struct CredentialMethod {
  std::string ID;
  std::string Type;
  std::optional<std::string> EnvName;  // null: none
  std::vector<CredentialSecret> Secrets;
  static const util::JSONRecordDesc& JSONFields();
};

struct CredentialLogin {
  std::string ID;
  std::string Name;
  bool AlwaysAsk = false;
  std::vector<CredentialMethod> AuthMethods;
  static const util::JSONRecordDesc& JSONFields();
};

struct Credential {
  CredentialTarget Target;
  bool TargetWide = false;
  std::vector<CredentialLogin> Logins;  // "identities"
  static const util::JSONRecordDesc& JSONFields();
};

// ---- Operations ----

// POST /write-coverage with {"approval_id" (when not empty), "intent": the proposal's reduced intent};
// the answer passes checkCoverage (its field id is not checked).
util::Result<GraphCoverage> GraphWriterCoverage(Client& c, const api::Context& ctx, const WriteProposal& proposal,
                                                std::string_view approvalID);
// POST /targets/{id}/identities: a login with its first field.
util::Result<api::Identity> CreateGraphIdentity(Client& c, const api::Context& ctx, std::string_view targetID,
                                                std::string_view identityID, std::string_view name,
                                                const GraphMethod& method, std::string_view approvalID);
// POST /identities/{id}/auth-methods with the method as the body.
util::Result<api::AuthMethod> CreateGraphMethod(Client& c, const api::Context& ctx, std::string_view identityID,
                                                const GraphMethod& method);
// PATCH /identities/{intent's IdentityID}: "expected_name" is always sent.
util::Result<api::Identity> UpdateGraphIdentity(Client& c, const api::Context& ctx, std::string_view approvalID,
                                                const IdentityUpdate& intent);
// PATCH /auth-methods/{intent's AuthMethodID}: both names sent, null when empty.
util::Result<api::AuthMethod> UpdateGraphMethod(Client& c, const api::Context& ctx, std::string_view approvalID,
                                                const MethodUpdate& intent);
// POST /targets.
util::Result<api::Target> CreateTarget(Client& c, const api::Context& ctx, const NewCredential& credential);
// GET /agent/credential; "login" only when not empty.
util::Result<Credential> ResolveCredential(Client& c, const api::Context& ctx, std::string_view name,
                                           std::string_view login);

// The deletes; "approval_id" is sent as a query only when not empty.
util::Result<api::VaultDeletion> DeleteSecret(Client& c, const api::Context& ctx, std::string_view secretID,
                                              std::string_view approvalID);
util::Result<api::VaultDeletion> DeleteAuthMethod(Client& c, const api::Context& ctx, std::string_view fieldID,
                                                  std::string_view approvalID);
util::Result<api::VaultDeletion> DeleteIdentity(Client& c, const api::Context& ctx, std::string_view identityID,
                                                std::string_view approvalID);
util::Result<api::VaultDeletion> DeleteTarget(Client& c, const api::Context& ctx, std::string_view targetID,
                                              std::string_view approvalID);

// A delete bound to one client: (context, id, approval id).
using VaultDelete =
    std::function<util::Result<api::VaultDeletion>(const api::Context&, std::string_view, std::string_view)>;
// The four deletes bound to c, keyed by the kind word of the delete command: "secret", "auth-method",
// "identity", "target". They refer to c, which must outlive them.
std::map<std::string, VaultDelete, std::less<>> VaultDeletes(Client& c);

}  // namespace brev::client
