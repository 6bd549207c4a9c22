// Vault-graph writes of an Agent that owns its Tenant: no Write Approval, nobody asked. Each write goes
// straight to the service, every new Secret sealed and signed under the Tenant key that owner mode attached
// to the writer, and every answer is held against the plan: an answer that does not match ends as an
// uncertain outcome, and nothing is retried or undone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/agentwriter.h"
#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/write/writematerial.h"
#include "client/writeintent.h"

namespace brev::cli {

// A login with its first field (kind "identity"), or a field alone under an existing login (any other kind):
// the ids written (identity_id, auth_method_id and one "<type>_secret_id" per Secret), or the command has
// ended.
step<writeIDs> ownerGraphCreate(App& app, const output& out, agentWriter& writer, std::string_view kind,
                                const writeMaterial& material, client::GraphCreate plan);

// A login renamed; prints {"identity_id"}.
int ownerIdentityUpdate(const output& out, client::Client& c, const client::IdentityUpdate& plan);

// A field's environment base name changed or cleared; prints {"auth_method_id"}.
int ownerMethodUpdate(const output& out, client::Client& c, const client::MethodUpdate& plan);

// The command that finishes a Credential whose second act did not happen.
std::string ownerIdentityCreateCommand(std::string_view targetID, std::string_view login, std::string_view methodType,
                                       std::string_view envName);

}  // namespace brev::cli
