/*
 * Deletes one Secret, Auth Method, Identity or Target by id and reports how long it can be
 * restored. A table ties each noun to its id prefix and to the function that builds its write
 * intent. cmdVaultDelete checks the command line and opens the writer, then deleteByID gets
 * approval unless the writer is the owner, sends the delete once and checks the answer. The report
 * then differs for owners and supervised Agents: data goes to stdout first, and explanations
 * follow on stderr in text mode only.
 */
#include "cli/write/vaultdelete.h"

#include <array>
#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/core/askoptions.h"
#include "cli/core/flags.h"
#include "cli/vault/sealversion.h"
#include "cli/vault/writeplan.h"
#include "cli/write/writeapproval.h"
#include "client/graphwrites.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/timeutil.h"

namespace brev::cli {

namespace {

constexpr std::string_view kVaultDeleteUsage =
    "usage: brev secret delete <secret-id> [--json]\n"
    "       brev auth-method delete <auth-method-id> [--json]\n"
    "       brev identity delete <identity-id> [--json]\n"
    "       brev target delete <target-id> [--json]\n"
    "\n"
    "Deletes, inside your write scope, one Secret; one Auth Method with its Secrets; one Identity with its\n"
    "Methods; or one Target with everything under it.\n"
    "\n"
    "The delete is reversible: the row disappears from dispensing, discovery and the vault at once, and the\n"
    "person you work for can restore it in the web vault for 30 days. brev has no restore. After 30 days\n"
    "it is purged for good.\n"
    "\n"
    "A Secret that is the only one of its Method, or one half of a key pair, is refused: delete the Auth\n"
    "Method instead. An unresolved rotation anywhere in what is deleted is refused too: promote or discard\n"
    "it first.\n"
    "\n"
    "Identity and Target deletes revoke your own Grants on the object, and a restore does not bring them\n"
    "back: ask again with brev get and a reason. They are refused (conflict, exit 1) while any other Agent\n"
    "holds a live Grant covering the object, or while a Grant Request for it is pending (your own\n"
    "included); the person you work for must then delete it in the web vault. A Target delete needs\n"
    "answers covering every login of the Target.\n"
    "\n"
    "The delete files a write Ask and waits for the answer; --no-wait prints the pending Ask's id and\n"
    "--ask <id> resumes it. brev delete by name does the same. A delete is sent once and never retried; a\n"
    "lost answer is outcome_unknown (exit 1): look at what is stored before acting.\n"
    "\n"
    "An Agent that owns its Tenant deletes as its owner: no Write Approval, the same 30-day restore window,\n"
    "which is the owner's, and --no-wait and --ask do not apply.";

// Each kind has its own builder, so the table can hold plain function pointers of one signature
// while the intents differ in type.
client::WriteIntent planSecretDelete(std::string_view id) {
  client::SecretDelete d;
  d.SecretID = std::string(id);
  return d;
}
client::WriteIntent planMethodDelete(std::string_view id) {
  client::MethodDelete d;
  d.AuthMethodID = std::string(id);
  return d;
}
client::WriteIntent planIdentityDelete(std::string_view id) {
  client::IdentityDelete d;
  d.IdentityID = std::string(id);
  return d;
}
client::WriteIntent planTargetDelete(std::string_view id) {
  client::TargetDelete d;
  d.TargetID = std::string(id);
  return d;
}

// The noun does more than match the command: deleteByID also uses it to pick the client call, and
// idKeyOf turns it into the output key. A new kind therefore needs a matching entry in
// client::VaultDeletes.
constexpr std::array<deleteKind, 4> kDeleteKinds = {{
    {"secret", "sec", planSecretDelete},
    {"auth-method", "am", planMethodDelete},
    {"identity", "idn", planIdentityDelete},
    {"target", "tgt", planTargetDelete},
}};

// Deleting a login or a Credential ends this Agent's Grants on it.
bool graphParent(std::string_view noun) { return noun == "identity" || noun == "target"; }

// "secret_id", "auth_method_id", ...: the noun with "-" as "_", then "_id".
std::string idKeyOf(std::string_view noun) {
  // For example, "auth-method" gives "auth_method_id".
  std::string key(noun);
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key + "_id";
}

// A time that can't be formatted becomes an empty string rather than an error, since the delete
// has already happened by the time it is printed.
std::string utcFraction(const util::Time& t) { return util::FormatRFC3339Nano(t.UTC()).value_or(""); }

// The lines on stdout of a delete: the id, the restore window and, when the answer counts them, the ended
// Grants.
std::string deletionLines(std::string_view idKey, const api::VaultDeletion& d, std::string_view restorableUntil,
                          bool withGrants) {
  // Tab-separated lines in a fixed order, for example "secret_id", a tab and the id, then
  // "restorable_until" and its time. The Grants line comes last, so its absence doesn't move the
  // others.
  std::string text = util::Sprintf("%s\t%s\nrestorable_until\t%s\n", idKey, d.Id, restorableUntil);
  if (withGrants) text += util::Sprintf("grants_revoked\t%d\n", d.GrantsRevoked.value_or(0));
  return text;
}

// Writes stderr lines after the data is out.
void note(App& app, std::string_view text) { (void)app.Stderr->Write(text); }

// The report of a supervised delete.
int supervisedDeleteOutput(App& app, const output& out, std::string_view noun, const api::VaultDeletion& d,
                           std::string_view restorableUntil) {
  // Reports to an Agent that works for a person. The Grants count is shown by kind: an Identity or
  // Target always gets it, a Secret or Auth Method never does.
  std::string idKey = idKeyOf(noun);
  bool parent = graphParent(noun);
  if (out.json) {
    nlohmann::ordered_json obj;
    obj[idKey] = d.Id;
    obj["deleted_at"] = utcFraction(d.DeletedAt);
    obj["restorable_until"] = std::string(restorableUntil);
    obj["restore"] = "human";
    if (parent) {
      // deleteByID has already required the count for these kinds through deletionAcked, so the
      // fallback of 0 doesn't hide a missing one on that path.
      obj["grants_revoked"] = d.GrantsRevoked.value_or(0);
      obj["grants_restored_on_restore"] = false;
    }
    return out.emitJSON(obj);
  }
  // If stdout fails, its code is returned and the notes are skipped. The delete itself stands; a
  // non-zero exit here doesn't mean the object is still there.
  if (int code = out.emit(deletionLines(idKey, d, restorableUntil, parent)); code != 0) return code;
  note(app, util::Sprintf(
                "Deleted. The person you work for can restore it for 30 days, until %s; brev cannot restore.\n",
                restorableUntil));
  if (parent) {
    note(app, util::Sprintf(
                  "%d of your answers for it ended. A restore does not bring them back; ask again with brev get.\n",
                  d.GrantsRevoked.value_or(0)));
  }
  return 0;
}

}  // namespace

// The result points into a constant table and stays valid for the whole run. It is null for an
// unknown noun; deleteByID and cmdVaultDelete use it directly, so their callers must pass one of
// the table's nouns.
const deleteKind* deleteKindOf(std::string_view noun) {
  for (const auto& k : kDeleteKinds) {
    if (k.noun == noun) return &k;
  }
  return nullptr;
}

// Decides whether the answer proves this delete. It must name the same id, have a deletion time,
// and have a restore limit strictly later than that time.
bool deletionAcked(const api::VaultDeletion& d, std::string_view id, bool parent) {
  if (d.Id != id) return false;
  if (d.DeletedAt.IsZero() || !d.RestorableUntil.After(d.DeletedAt)) return false;
  // The count must fit the kind: present and not negative for an Identity or Target, where 0 is
  // fine, and absent for a Secret or Auth Method. A count on the wrong kind makes the whole answer
  // uncertain.
  if (parent) return d.GrantsRevoked && *d.GrantsRevoked >= 0;
  return !d.GrantsRevoked;
}

// Unlike the supervised report, this one shows the Grants count whenever the answer has one
// instead of deciding by noun, and its JSON names the owner as the one who can restore.
int ownerDeleteOutput(App& app, const output& out, std::string_view idKey, const api::VaultDeletion& d,
                      std::string_view restorableUntil) {
  if (out.json) {
    nlohmann::ordered_json obj;
    obj[std::string(idKey)] = d.Id;
    obj["deleted_at"] = utcFraction(d.DeletedAt);
    obj["restorable_until"] = std::string(restorableUntil);
    obj["restore"] = "owner";
    if (d.GrantsRevoked) obj["grants_revoked"] = *d.GrantsRevoked;
    return out.emitJSON(obj);
  }
  if (int code = out.emit(deletionLines(idKey, d, restorableUntil, d.GrantsRevoked.has_value())); code != 0) {
    return code;
  }
  note(app, util::Sprintf("Deleted. As the Tenant's owner this Agent can restore it until %s (30 days) with the "
                          "owner's restore (POST /…/restore); brev has no restore verb.\n",
                          restorableUntil));
  return 0;
}

// Expects an id already checked against the noun's prefix and a writer that the caller closes. No
// step is repeated: a failed call is reported through failWriteMutation, and an answer that fails
// deletionAcked ends as an uncertain outcome.
int deleteByID(App& app, const output& out, agentWriter& writer, std::string_view noun, const writerFlags& flags,
               std::string_view id) {
  const deleteKind* kind = deleteKindOf(noun);
  std::string approvalID;
  // An owner skips approval, so approvalID stays empty and is passed on that way. For other
  // writers the intent built from the table is what gets approved, and the delete is sent with
  // that approval's id.
  if (!writer.owner) {
    auto approved = approveWrite(app, out, *writer.client, writer.who.agentID, kind->plan(id), flags);
    if (!approved) return approved.error();
    approvalID = approved->approvalID;
  }
  auto deletes = client::VaultDeletes(*writer.client);
  auto answer = deletes.at(std::string(noun))(api::Context{}, id, approvalID);
  if (!answer) return failWriteMutation(out, answer.error());
  if (!deletionAcked(*answer, id, graphParent(noun))) return out.ackUncertain("delete");
  // Formatted once, so the JSON field, the text line and the stderr note all show the same limit.
  std::string restorable = utcSeconds(answer->RestorableUntil);
  if (writer.owner) return ownerDeleteOutput(app, out, idKeyOf(noun), *answer, restorable);
  return supervisedDeleteOutput(app, out, noun, *answer, restorable);
}

int cmdVaultDelete(App& app, std::string_view noun, const Args& args) {
  const deleteKind* kind = deleteKindOf(noun);
  std::string command = std::string(noun) + " delete";
  FlagSet fs(command);
  writerFlags flags = addWriterFlags(fs, false);
  parsedArgs parsed = parseCommandFlags(app, fs, kVaultDeleteUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, flags.service->json};
  // The count is tested before the id is read. The prefix ties the id to the noun, so "identity
  // delete" with a "tgt" id is refused here, before any writer is opened or Ask filed.
  if (parsed->size() != 1 || !util::CanonicalID((*parsed)[0], kind->prefix)) {
    return out.usageError(util::Sprintf("%s requires exactly one canonical %s id", command, kind->prefix));
  }
  if (auto refused = flags.refusal(command, writerKind::writeDelete); !refused.empty()) {
    return out.usageError(refused);
  }
  auto writer = openAgentWriter(app, out, command, writerKind::writeDelete, flags);
  if (!writer) return writer.error();
  int code = deleteByID(app, out, *writer, noun, flags, (*parsed)[0]);
  // deleteByID only borrows the writer, so it is closed here on success and failure alike, and the
  // delete's own code is returned.
  writer->close();
  return code;
}

}  // namespace brev::cli
