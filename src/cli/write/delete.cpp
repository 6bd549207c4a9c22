/*
 * Turns a Credential name, with an optional login and field, into the id of one node and deletes
 * that node through a write Ask. The words are checked first, without the service; only then is a
 * writer opened, the Credential looked up and the request narrowed to a target, identity,
 * auth-method or secret. The Ask's note and wait must be put into the writer flags before
 * deleteByID, which receives them there. Failing steps carry an exit code outwards, and the
 * command closes the writer after the delete has succeeded or failed.
 */
#include "cli/write/delete.h"

#include "cli/agent/agentwriter.h"
#include "cli/agent/writeflags.h"
#include "cli/core/askoptions.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/tables.h"
#include "cli/vault/graphnames.h"
#include "cli/write/saverecord.h"
#include "cli/write/vaultdelete.h"
#include "names/names.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// The field words listed here are repeated in the refusal in deleteRequestFrom, while the lookup
// uses saveFieldTypes. A new field type needs both texts changed as well.
constexpr std::string_view kDeleteUsage =
    R"(usage: brev delete <name> [--login <login>] [--field <field>] --reason "<why>"
                   [--wait <duration> | --no-wait] [--ask <id>] [--json]

Deletes a Credential by its name: the whole Credential, one login of it
(--login), or one field of a login (--field: password, totp, api-key, ssh-key,
pgp-key or file). A Credential with several logins needs --login with --field.

Every delete is a write Ask the person you work for answers (No, Once, For a while or
Always) on the phone or in the browser; brev waits for the answer (15 minutes,
or --wait from 1s up to 1h). An earlier For a while or Always covering what you
delete (for a whole Credential, every login of it) lets it through without
asking. --reason is required: one line the person you work for reads.
--no-wait files the Ask and prints its id; finish with --ask <id>.

Nothing is lost at once: the person you work for can restore what you deleted for 30 days
(brev cannot restore). Deleting a Credential or a login ends this Agent's
answers for it, and a restore does not bring them back. If the person you work for set this
Agent to Read only, nothing is deleted and nothing is asked (exit 5, read_only).)";

// An owner is sent to the commands that delete by id, because this command always goes by way of
// an Ask.
constexpr std::string_view kOwnerRefusal =
    "delete files an Ask; this Agent owns its Account and asks nobody: use brev target|identity|auth-method|secret "
    "delete <id>";

struct deleteFlags {
  writerFlags writer;
  std::string login, field, reason, wait;
};

deleteFlags addDeleteFlags(FlagSet& fs) {
  deleteFlags f{.writer = addWriterFlags(fs, false)};
  fs.String("login", &f.login);
  fs.String("field", &f.field);
  fs.String("reason", &f.reason);
  fs.String("wait", &f.wait);
  return f;
}

// The usage refusal of the command line, or empty; the parsed reason and wait come back in ask.
std::string refusalOf(App& app, const FlagSet& fs, const deleteFlags& f, const deleteRequest& request,
                      askOptions& ask) {
  // deleteRequestFrom has no output to report through, so its refusal travels in the request and
  // is returned first. ask is filled only when every check has passed.
  if (!request.refusal.empty()) return request.refusal;
  if (std::string refused = f.writer.refusal("delete", writerKind::writeDelete); !refused.empty()) return refused;
  parsedAsk parsed = parseAskOptions(app, "delete", f.reason, f.wait, fs.Given("wait"), *f.writer.noWait);
  if (!parsed.refusal.empty()) return parsed.refusal;
  // The reason is required even with --ask, unlike in brev group, where resuming an Ask is enough.
  if (parsed.options.reason.empty()) {
    return "delete: --reason is required: one line the person you work for reads in the Ask, like --reason \"the "
           "service was shut down\"";
  }
  ask = parsed.options;
  return "";
}

// The one Secret of the field's type in the login, with the field (Auth Method) that holds it.
struct heldSecret {
  // Both pointers borrow from the Credential that was looked up, which must outlive them.
  const client::CredentialMethod* method = nullptr;
  const client::CredentialSecret* secret = nullptr;
};

step<heldSecret> findField(const output& out, const client::Credential& c, const client::CredentialLogin& login,
                           const deleteRequest& request) {
  heldSecret found;
  for (const auto& m : login.AuthMethods) {
    for (const auto& s : m.Secrets) {
      if (s.Type != request.secretType) continue;
      // The search goes on after a match in order to notice a second one. With two passwords in
      // one login, in the same field or in two, the command ends here instead of deleting
      // whichever came first.
      if (found.secret != nullptr) {
        return ended(fieldTwice(out, "delete", c.Target.Name, login.Name, request.field));
      }
      found = {&m, &s};
    }
  }
  if (found.secret == nullptr) {
    return ended(notFoundName(
        out, util::Sprintf("no %s field in %s (login %s)", request.field, c.Target.Name, login.Name)));
  }
  return found;
}

// A field that also holds another kind of value (a password beside its one-time code) loses only the
// Secret; a field whose only other Secret is its key's passphrase goes whole.
deleteTarget fieldNode(const heldSecret& held) {
  // With a password and a one-time code in one method, deleting the code meets the password's
  // different type and returns the code's Secret alone. With a key and its passphrase nothing else
  // is found, so the whole method goes and no passphrase is left without its key. Two Secrets of
  // the requested type cannot arrive here, because findField has refused them.
  for (const auto& s : held.method->Secrets) {
    if (s.Type != held.secret->Type && s.Type != "passphrase") return {"secret", held.secret->ID};
  }
  return {"auth-method", held.method->ID};
}

// From the open writer on: the owner's refusal, the lookup, the node, then the delete by id. The caller
// closes the writer.
int deleteByName(App& app, const output& out, agentWriter& writer, writerFlags& flags, const deleteRequest& request,
                 const askOptions& ask) {
  // Ownership is known only once the writer is open, so this usage refusal comes later than the
  // others, but still before any lookup.
  if (writer.owner) return out.usageError(kOwnerRefusal);
  auto cred = client::ResolveCredential(*writer.client, api::Context{}, request.name, request.login);
  if (!cred) return out.fail(cred.error());
  // Checked before any id is taken from the answer, so a malformed one cannot steer the delete to
  // a wrong node.
  if (!validCredential(*cred)) {
    return out.fail(util::Error("malformed Credential answer; nothing was asked or deleted"));
  }
  auto node = resolveDelete(out, *cred, request);
  if (!node) return node.error();
  // Set only after the node is resolved, so a name, login or field that is not found ends the
  // command without an Ask.
  flags.ask = client::WriteAsk{.Note = ask.reason, .Wait = ask.waitSeconds(app.now())};
  return deleteByID(app, out, writer, node->kind, flags, node->id);
}

}  // namespace

// Stops at the first fault and leaves its text in refusal; the other fields are then incomplete
// and must not be used. An empty login or field means the flag was absent or empty, which
// resolveDelete reads as a wider delete.
deleteRequest deleteRequestFrom(const std::vector<std::string>& positionals, std::string_view login,
                                std::string_view field) {
  deleteRequest r;
  if (positionals.size() != 1) {
    r.refusal = "delete takes exactly one Credential name";
    return r;
  }
  r.name = names::Normalize(positionals[0]);
  if (!validGraphName(r.name)) {
    r.refusal = "delete: the Credential name must be nonblank and at most 200 characters";
    return r;
  }
  if (!login.empty()) {
    r.login = names::Normalize(login);
    if (!validGraphName(r.login)) {
      r.refusal = "delete: --login must be nonblank and at most 200 characters";
      return r;
    }
  }
  if (!field.empty()) {
    const auto& types = saveFieldTypes();
    // The field word is matched as typed, without Normalize. Both forms are kept: the typed word
    // for messages, the mapped type for comparing with the Secrets.
    auto type = types.find(field);
    if (type == types.end()) {
      r.refusal = "delete: --field must be password, totp, api-key, ssh-key, pgp-key or file";
      return r;
    }
    r.field = std::string(field);
    r.secretType = type->second;
  }
  return r;
}

step<deleteTarget> resolveDelete(const output& out, const client::Credential& c, const deleteRequest& request) {
  // The scope narrows step by step: neither flag gives the whole Credential, --login alone that
  // login, --field a part of a login. Testing both flags matters: with --field alone, a test of
  // the login only would delete the whole Credential.
  if (request.login.empty() && request.field.empty()) return deleteTarget{"target", c.Target.ID};
  // The login may be empty here, when only --field was given; pickNamedLogin then has to settle on
  // one or end the command.
  auto picked = pickNamedLogin(out, "delete", c, request.login, "see");
  if (!picked) return ended(picked.error());
  const client::CredentialLogin& login = **picked;
  if (request.field.empty()) return deleteTarget{"identity", login.ID};
  auto held = findField(out, c, login, request);
  if (!held) return ended(held.error());
  return fieldNode(*held);
}

int cmdDelete(App& app, const Args& args) {
  FlagSet fs("delete");
  deleteFlags f = addDeleteFlags(fs);
  parsedArgs parsed = parseCommandFlags(app, fs, kDeleteUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, f.writer.service->json};
  deleteRequest request = deleteRequestFrom(*parsed, f.login, f.field);
  askOptions ask;
  if (std::string refused = refusalOf(app, fs, f, request, ask); !refused.empty()) return out.usageError(refused);
  auto writer = openAgentWriter(app, out, "delete", writerKind::writeDelete, f.writer);
  if (!writer) return writer.error();
  // The exit code is held back so that close runs after every ending of deleteByName. A return
  // added between opening and closing the writer would skip it.
  int code = deleteByName(app, out, *writer, f.writer, request, ask);
  writer->close();
  return code;
}

}  // namespace brev::cli
