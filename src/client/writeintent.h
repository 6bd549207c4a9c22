// Write intents: one change to the vault named the way the service and the person decide on it (which
// Credential, login and field it touches, which Secret versions it writes, what it creates, renames or
// deletes). A write command plans an intent, files its proposal as a Write Approval, reads the approved
// intent back and holds it against the write it is about to make.
//
// The ten intent records form a closed set (WriteIntent). Each writes its JSON with "act" first, then its
// own members; Proposal() is the reduced intent that actually goes to the service. Intents read back from
// the service are decoded strictly by DecodeWriteIntent (client/writeapproval.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/jsonrecord.h"

namespace brev::client {

// The kind of a write, as the JSON member "act" names it.
using Act = std::string;
namespace acts {
inline constexpr std::string_view SecretSet = "secret_set";
inline constexpr std::string_view SecretStage = "secret_stage";
inline constexpr std::string_view IdentityCreate = "identity_create";
inline constexpr std::string_view AuthMethodCreate = "auth_method_create";
inline constexpr std::string_view IdentityUpdate = "identity_update";
inline constexpr std::string_view AuthMethodUpdate = "auth_method_update";
inline constexpr std::string_view SecretDelete = "secret_delete";
inline constexpr std::string_view AuthMethodDelete = "auth_method_delete";
inline constexpr std::string_view IdentityDelete = "identity_delete";
inline constexpr std::string_view TargetDelete = "target_delete";
inline constexpr std::string_view TargetCreate = "target_create";
inline constexpr std::string_view Organize = "organize";
}  // namespace acts

// ---- Nested records ----
// The records that carry checks (WriteIntentPart, WritePlannedSecret, WriteGroup) read themselves: strictly,
// then checked, with their own refusal texts. The others are read strictly by their table.

// One Secret version that a secret write writes.
struct WriteIntentPart {
  std::string SecretID;  // a "sec" id
  std::string Type;      // a secret type
  std::int64_t Version = 0;
  bool Empty = false;  // the version carries no value

  bool operator==(const WriteIntentPart&) const = default;
  util::Result<std::string> MarshalJSON() const;
  // Strict; all four members present and not null ("malformed Write Approval part"), a canonical id and a
  // version in 1..2147483647 ("malformed Write Approval part claim").
  util::Status UnmarshalJSON(std::string_view data);
  static const util::JSONRecordDesc& PlainJSONFields();
};

// A login that a create intent makes.
struct WritePlannedIdentity {
  std::string IdentityID;
  std::string Name;

  bool operator==(const WritePlannedIdentity&) const = default;
  static const util::JSONRecordDesc& JSONFields();
};

// One Secret that a create intent makes.
struct WritePlannedSecret {
  std::string SecretID;
  std::string Type;
  std::int64_t Version = 0;
  util::RawJSON ExpiresAt;  // an RFC 3339 time string, or null; empty when absent
  std::optional<bool> ApprovalRequired;
  std::optional<bool> Empty;

  bool operator==(const WritePlannedSecret&) const = default;
  util::Result<std::string> MarshalJSON() const;
  // Strict; a canonical id and a version in 1..2147483647 ("malformed Write Approval planned Secret claim").
  util::Status UnmarshalJSON(std::string_view data);
  static const util::JSONRecordDesc& PlainJSONFields();
};

// A field (Auth Method) that a create intent makes.
struct WritePlannedMethod {
  std::string AuthMethodID;
  std::string Type;
  util::RawJSON EnvName;  // a name string, or null; empty when absent
  std::optional<std::vector<WritePlannedSecret>> Secrets;  // written as null when absent

  bool operator==(const WritePlannedMethod&) const = default;
  static const util::JSONRecordDesc& JSONFields();
};

// A Credential (Target) that "target_create" makes.
struct WritePlannedTarget {
  std::string Name;
  std::optional<std::vector<std::string>> Matchers;  // address patterns; written as null when absent

  bool operator==(const WritePlannedTarget&) const = default;
  static const util::JSONRecordDesc& JSONFields();
};

// The Group a new Credential goes into. With an id it is written as {"id","name"}; without one as the bare
// name (how a proposal asks for a Group by name). Read back, only the object form is accepted.
struct WriteGroup {
  std::string ID;  // a "grp" id, may be empty
  std::string Name;

  bool operator==(const WriteGroup&) const = default;
  util::Result<std::string> MarshalJSON() const;
  // Strict, object only; a canonical "grp" id and a non-empty name ("malformed Write Approval Group").
  util::Status UnmarshalJSON(std::string_view data);
  static const util::JSONRecordDesc& PlainJSONFields();
};

// ---- The ten intents ----
// The descriptive members (TargetID ... AuthMethodType) carry the names and types with which the service
// shows the Ask; the ids are what the write acts on. Each record's MarshalJSON writes "act" first.

struct SecretWrite {
  std::string TargetID, TargetName, IdentityID, IdentityName;
  std::string AuthMethodID;  // written even when empty
  std::string AuthMethodType;
  bool Stage = false;  // "secret_stage" instead of "secret_set"; no member of its own
  WriteIntentPart Secret;
  std::optional<WriteIntentPart> Passphrase;
  std::optional<WriteIntentPart> PassphraseBase;
  util::RawJSON ExpiresAt;
  std::optional<bool> ApprovalRequired;

  bool operator==(const SecretWrite&) const = default;
  client::Act Act() const { return client::Act(Stage ? acts::SecretStage : acts::SecretSet); }
  SecretWrite proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct GraphCreate {
  std::string TargetID, TargetName, IdentityID, IdentityName, AuthMethodID, AuthMethodType;
  std::optional<WritePlannedIdentity> Identity;  // present: "identity_create"; absent: "auth_method_create"
  WritePlannedMethod AuthMethod;

  bool operator==(const GraphCreate&) const = default;
  client::Act Act() const { return client::Act(Identity ? acts::IdentityCreate : acts::AuthMethodCreate); }
  GraphCreate proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct IdentityUpdate {
  std::string TargetID, TargetName, IdentityID, IdentityName;
  std::string Name;          // the new login name
  std::string ExpectedName;  // the name the writer believes is current

  bool operator==(const IdentityUpdate&) const = default;
  client::Act Act() const { return client::Act(acts::IdentityUpdate); }
  IdentityUpdate proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct MethodUpdate {
  std::string TargetID, TargetName, IdentityID, IdentityName, AuthMethodID, AuthMethodType;
  util::RawJSON EnvName;          // the new environment name; null (or empty) removes it
  util::RawJSON ExpectedEnvName;  // the one believed current

  bool operator==(const MethodUpdate&) const = default;
  client::Act Act() const { return client::Act(acts::AuthMethodUpdate); }
  MethodUpdate proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct SecretDelete {
  std::string TargetID, TargetName, IdentityID, IdentityName, AuthMethodID, AuthMethodType;
  std::string SecretID, SecretType;

  bool operator==(const SecretDelete&) const = default;
  client::Act Act() const { return client::Act(acts::SecretDelete); }
  SecretDelete proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct MethodDelete {
  std::string TargetID, TargetName, IdentityID, IdentityName, AuthMethodID, AuthMethodType;

  bool operator==(const MethodDelete&) const = default;
  client::Act Act() const { return client::Act(acts::AuthMethodDelete); }
  MethodDelete proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct IdentityDelete {
  std::string TargetID, TargetName, IdentityID, IdentityName;

  bool operator==(const IdentityDelete&) const = default;
  client::Act Act() const { return client::Act(acts::IdentityDelete); }
  IdentityDelete proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct TargetDelete {
  std::string TargetID, TargetName;

  bool operator==(const TargetDelete&) const = default;
  client::Act Act() const { return client::Act(acts::TargetDelete); }
  TargetDelete proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

struct TargetCreate {
  std::string TargetID, TargetName, IdentityID, IdentityName, AuthMethodID, AuthMethodType;
  std::optional<WritePlannedTarget> Target;
  std::optional<WriteGroup> Group;
  std::optional<WritePlannedIdentity> Identity;
  std::optional<WritePlannedMethod> AuthMethod;

  bool operator==(const TargetCreate&) const = default;
  client::Act Act() const { return client::Act(acts::TargetCreate); }
  // Names the Group by its name alone.
  TargetCreate proposal() const;
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

// The Ask for the organizing window.
struct Organize {
  bool operator==(const Organize&) const = default;
  client::Act Act() const { return client::Act(acts::Organize); }
  Organize proposal() const { return *this; }
  util::Result<std::string> MarshalJSON() const;
  static const util::JSONRecordDesc& PlainJSONFields();
};

// A write as the service names it in a Write Approval: exactly one of the ten records.
using WriteIntent = std::variant<SecretWrite, GraphCreate, IdentityUpdate, MethodUpdate, SecretDelete, MethodDelete,
                                 IdentityDelete, TargetDelete, TargetCreate, Organize>;
// An intent that can be filed. Every intent can: the proposal is its reduction (Proposal).
using WriteProposal = WriteIntent;

Act ActOf(const WriteIntent& intent);
// The reduced intent that goes on the wire; nothing else of the intent is sent.
WriteIntent Proposal(const WriteProposal& intent);
// The intent's JSON: {"act": ..., then its members}.
util::Result<std::string> MarshalWriteIntent(const WriteIntent& intent);

// The highest version number a Secret may have.
inline constexpr std::int64_t kMaxSecretVersion = 2147483647;

// Reads data into the record described by desc, refusing members the record does not have, names that
// differ from one only in letter case ("json: unknown field %q") and names given twice at any depth
// ("json: duplicate field %q"). null reads as a record with nothing set.
util::Status StrictDecode(const util::JSONRecordDesc& desc, void* record, std::string_view data);

// The first member name given twice in one object anywhere in data (which must be valid JSON).
std::optional<std::string> DuplicateMember(std::string_view data);

}  // namespace brev::client
