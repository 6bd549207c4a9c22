// Creating graph nodes under a Write Approval: a new login with its first field, or a new field, together
// with the field's complete initial set of Secrets, in one atomic act. Every new id is minted here; after
// the person's yes the write coverage is held against the plan, every Secret is sealed and signed, the
// create is sent once and its acknowledgement checked member by member before the new ids are printed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/vaultrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/ended.h"
#include "cli/core/output.h"
#include "cli/vault/agentidentity.h"
#include "cli/write/secretinput.h"
#include "cli/write/writematerial.h"
#include "client/graphwrites.h"
#include "client/writeintent.h"
#include "util/error.h"
#include "util/jsonrecord.h"

namespace brev::cli {

// The plan: kind "identity" makes a login (under the Credential parentID) with its first field; any other
// kind a field under the login parentID. The ids are minted; the context members stay empty.
client::GraphCreate planGraphCreate(const secretInput& input, bool alwaysAsk, std::string_view kind,
                                    std::string_view parentID, std::string_view loginName,
                                    std::string_view methodType, const util::RawJSON& envName);

// The Secrets a new field of the method type is born with, sorted by type.
std::vector<client::WritePlannedSecret> planGraphSecrets(std::string_view methodType, const secretInput& input,
                                                         bool alwaysAsk);

// After approval (or with no approval required): coverage, seal, send, check, print.
int approvedGraphCreate(App& app, const output& out, agentWriter& writer, std::string_view kind,
                        const writeMaterial& material, const client::GraphCreate& intent, std::string_view approvalID);

// The prospective write coverage of a create under its approval (intent: what the coverage is asked for;
// nodes: the ids it must name). It must name the planned Credential, login and field and hold no Secret;
// the signing links it needs are followed. A Group the service does not know (group: the new Credential's)
// ends through unknownGroup. The coverage, or the exit code of the ending.
step<client::WriterCoverage> createCoverage(App& app, const output& out, agentWriter& writer,
                                            const client::WriteProposal& intent, const client::GraphCreate& nodes,
                                            std::string_view approvalID,
                                            const std::optional<client::WriteGroup>& group);

// Every planned Secret sealed for the coverage's recipients and signed (a one-time code's seed goes in the
// clear).
util::Result<client::GraphMethod> sealGraphMethod(App& app, const client::WriterCoverage& coverage,
                                                  const writeMaterial& material, const agentIdentity& who,
                                                  const client::GraphCreate& intent);

// Sends the create once and checks the acknowledgement: a value once it holds, otherwise the command has
// ended with the failure reported.
step<> sendGraphCreate(const output& out, client::Client& c, std::string_view kind, std::string_view approvalID,
                       const client::GraphCreate& intent, const client::GraphMethod& method);

bool identityCreateAck(const api::Identity& answered, const client::GraphCreate& intent);
bool graphMethodAck(const api::AuthMethod& answered, const client::GraphCreate& intent);
bool graphMethodHeaderAck(const api::AuthMethod& answered, const client::GraphCreate& intent);
bool plannedSecretAcked(const std::vector<client::WritePlannedSecret>& planned, const api::Secret& answered);
bool createdSecretAcked(const api::Secret& answered, const client::WritePlannedSecret& planned);
bool expiryAcked(const std::optional<util::Time>& answered, const util::RawJSON& planned);
// A planned name (a JSON string) must come back as that text; a plan without one, or clearing it (null),
// must come back without one.
bool graphEnvAck(const std::optional<std::string>& answered, const util::RawJSON& planned);

// The ids a create made: identity_id, auth_method_id and one "<type>_secret_id" per planned Secret.
writeIDs graphCreatedIDs(const client::GraphCreate& intent);

}  // namespace brev::cli
