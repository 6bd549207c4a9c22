// Deleting one vault node by its canonical id: a Secret, a field (Auth Method) with its Secrets, a login
// (Identity) with its fields, or a Credential (Target) with everything under it. The delete can be undone
// by the person (or the owner) for 30 days; brev has no restore. An ordinary Agent's delete waits for a
// write Ask; an owner deletes at once. The acknowledgement is checked before anything is reported, and an
// answer that does not hold is an uncertain outcome, never repeated.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/vaultrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/commands.h"
#include "cli/core/output.h"
#include "client/writeintent.h"

namespace brev::cli {

// One noun of the delete commands: the kind of its ids and the delete intent of one id.
struct deleteKind {
  std::string_view noun;    // "secret", "auth-method", "identity", "target"
  std::string_view prefix;  // "sec", "am", "idn", "tgt"
  client::WriteIntent (*plan)(std::string_view id);
};

// The four nouns; none for any other word.
const deleteKind* deleteKindOf(std::string_view noun);

// brev <noun> delete <id>: the flags, the id, the writer, then deleteByID.
int cmdVaultDelete(App& app, std::string_view noun, const Args& args);

// Deletes the node: the Write Approval (skipped by an owner writer), the one delete call, the check of its
// acknowledgement and the report. The writer is open and the id canonical for the noun.
int deleteByID(App& app, const output& out, agentWriter& writer, std::string_view noun, const writerFlags& flags,
               std::string_view id);

// Whether the acknowledgement of a delete holds: the deleted id, a deletion time with a restore window
// after it, and the count of ended Grants exactly for a login or a Credential (graphParent).
bool deletionAcked(const api::VaultDeletion& d, std::string_view id, bool graphParent);

// The report of a delete made as the Tenant's owner: the ids and times on stdout (one JSON object with
// --json), the owner's restore window on stderr.
int ownerDeleteOutput(App& app, const output& out, std::string_view idKey, const api::VaultDeletion& d,
                      std::string_view restorableUntil);

}  // namespace brev::cli
