// Reads of an Agent that owns its Tenant: no Ask, nobody waited for. The Credential, its login and the
// field's method are found in the vault graph the service serves the owner; each sealed value is revealed,
// its writer signature verified against the pinned vault key, and opened with the Tenant key that owner mode
// attached. A one-time code comes from the service, which holds the seed. The result has the shape of an
// ordinary retrieval, so the hand-over that follows is the same as for any Agent.
//
// All or nothing: every failure ends the whole read (reported through the output; its exit code comes back),
// and no field of the login is handed over.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/retrievalrecords.h"
#include "api/vaultrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/read/deliver.h"
#include "cli/read/field.h"
#include "cli/read/methodgroup.h"
#include "cli/vault/agentidentity.h"
#include "cli/vault/decryptfailure.h"
#include "client/client.h"
#include "client/records.h"

namespace brev::cli {

// A test a caller runs on the retrieval and the field types to be handed over (passphrase left out) before
// anything is revealed: a value goes on, otherwise the command has ended (its failure already reported).
using preRevealCheck = std::function<step<>(const api::Retrieval&, const std::vector<std::string>&)>;

struct ownerReadInputs {
  bool staged = false;
  const agentIdentity* who = nullptr;  // carries the attached owner Tenant key and the signing pin
  std::string login;                   // may be blank
  std::string field;                   // a field type ("config-file", not "file"); may be blank
  std::int64_t minValidity = 0;        // seconds a one-time code must still be valid
  preRevealCheck check;                // may be empty
};

struct ownerReadResult {
  api::Retrieval retrieval;
  openedTable opened;
};

// The owner's read of one Credential: every field of the chosen method, revealed and opened.
step<ownerReadResult> ownerRead(App& app, const output& out, client::Client& c, std::string_view name,
                                const ownerReadInputs& in);

// The owner's read of every Credential of a --with call (or every Method of one login), in order: each
// read with its own coordinates on failures, the asked field kept; the first failure ends them all.
step<std::vector<groupResult>> ownerReadGroups(App& app, const output& out, client::Client& c, const agentIdentity& who,
                                               const std::vector<methodGroup>& groups, std::int64_t minValidity,
                                               const preRevealCheck& check);

// The Credential of that name, live; a missing or deleted one ends as not_found (exit 2).
step<api::Target> ownerLookup(const output& out, client::Client& c, std::string_view name);

// The login asked for (normalised, compared under Unicode case folding), or the only live one.
step<const api::Identity*> ownerPickIdentity(const output& out, const api::Target& target, std::string_view login);

// The live method that holds the asked field type, or the only live one when no field is asked.
step<const api::AuthMethod*> ownerPickMethod(const output& out, const api::Target& target,
                                             const api::Identity& identity, std::string_view field);

// The one live totp Secret of the login, across its live methods.
step<const api::Secret*> ownerPickTotp(const output& out, const api::Target& target, const api::Identity& identity);

// Holds one reveal against what was asked and opens it with the owner Tenant key. The data key and the
// plaintext bytes are wiped on every way out.
std::expected<util::SecretString, decryptFailure> openOwnerReveal(const client::RevealedSecret& revealed,
                                                                  std::string_view fieldType,
                                                                  std::string_view secretID, std::int64_t version,
                                                                  const api::Retrieval& retrieval,
                                                                  const agentIdentity& who);

// Holds a one-time code answer against the field and version asked for.
std::optional<decryptFailure> checkOwnerTotpCode(const api::OwnerTotpCode& answer, std::string_view secretID,
                                                 std::int64_t version, const api::Retrieval& retrieval);

// get <name> --field totp of an owner: the login's current code from the owner operation, printed (the code
// line, or {"fields":{"totp":{...}}} with --json). The seconds the printed code stays valid, or the command
// has ended.
step<std::int64_t> ownerTotp(App& app, const output& out, client::Client& c, std::string_view name, std::string_view login,
                    std::int64_t minValidity);

}  // namespace brev::cli
