// brev target create|delete: Credentials by id on an owner machine. Creating a Credential by id is for an
// Agent that owns its Tenant; any other Agent saves a new Credential by name under a write Ask.
#include "cli/owner/target.h"

#include <algorithm>
#include <set>

#include "api/vaultrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/core/commands.h"
#include "cli/owner/ownergraph.h"
#include "cli/owner/vaultgraph.h"
#include "cli/vault/graphnames.h"
#include "cli/vault/writeplan.h"
#include "cli/write/graphcreate.h"
#include "cli/write/vaultdelete.h"
#include "cli/write/writeapproval.h"
#include "cli/write/writematerial.h"
#include "e2ee/methodtype.h"
#include "names/names.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/json.h"
#include "util/lowerfull.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

// Printed as the help of target create and for a missing or unknown verb. The delete line is only
// a summary, as that verb is handled by cmdVaultDelete.
constexpr std::string_view kTargetUsage =
    "usage: brev target create --name <target-name> [--matcher <host>]... --identity <identity-name>\n"
    "                          --type <method-type> [--env-name <name>] [--generate] [--json]\n"
    "       brev target delete <target-id> [--json]  (reversible by the person you work for for 30 days;\n"
    "                                                revokes your Grants on it, see brev target delete --help)\n"
    "\n"
    "target create is for an Agent that owns its Tenant and writes as the owner, in two acts: the Target\n"
    "with its Matchers, then the Identity, Method and Secrets. If the second act fails, the error names the\n"
    "Target (target_id) that now exists empty.\n"
    "\n"
    "Any other Agent saves a new Credential by name and the person you work for answers the write Ask:\n"
    "  brev save <name> --field <type> --address <host> --reason \"<why>\"   (see brev save --help)\n"
    "\n"
    "Material comes from piped stdin, or --generate creates a password or key pair locally. For\n"
    "password+totp, --totp-file <private-file> supplies the Target-issued seed. Keys accept --passphrase\n"
    "none or generate, or --passphrase-file <private-file>. Names and Matchers are normalised locally.";

// The writer is open and does not write as its Tenant's owner: it is pointed at save.
int notOwner(const output& out) {
  // Reported as a usage error because running the same command again can't help this Agent. The
  // message carries the command to use instead.
  return out.usageError(
      "target create is only for an Agent that owns its Tenant; save a new Credential with: brev save <name> "
      "--field <type> --address <host> --reason \"<why>\"");
}

}  // namespace

// The flag set keeps pointers and a reference into f, so f must stay in place until parsing is
// done. --matcher goes through a function because it may be given several times, each value being
// handed to matchers.Set.
void addTargetFlags(FlagSet& fs, targetFlags& f) {
  fs.String("name", &f.name);
  fs.String("identity", &f.identity);
  fs.String("type", &f.typ);
  fs.String("env-name", &f.env);
  fs.Func("matcher", [&f](std::string_view v) { return f.matchers.Set(v); });
}

// Turns the raw flags into a checked request without contacting the service. The first refusal is
// returned with an empty request, so the caller must look at refusal before using request; an
// empty refusal means every check here passed.
targetRequestResult targetFlags::request(const std::vector<std::string>& positionals, std::string_view command,
                                         const writerFlags& writer) const {
  if (!positionals.empty()) return {{}, "target create takes no positional arguments"};
  if (auto refused = writer.refusal(command, writerKind::writeSeal); !refused.empty()) return {{}, refused};
  targetRequest r;
  // Names are normalised first and validated afterwards, so the limits apply to the form that is
  // sent and later compared with the answer. envName is only normalised here; ownerTargetCreate
  // validates it in its JSON form.
  r.name = names::Normalize(name);
  r.login = names::Normalize(identity);
  r.envName = names::Normalize(env);
  if (!validGraphName(r.name) || !validGraphName(r.login)) {
    return {{}, "--name and --identity require normalized nonblank names of at most 200 characters"};
  }
  // The type is checked as typed and stored unchanged, so it must match a known method type
  // exactly.
  if (auto refused = methodTypeRefusal(typ); !refused.empty()) return {{}, refused};
  r.methodType = typ;
  // The request holds the normalised Matchers, not the typed ones. targetAcked compares them with
  // the answer byte for byte.
  normalizedMatchers m = normalizeMatchers(matchers.values);
  if (!m.refusal.empty()) return {{}, m.refusal};
  r.matchers = std::move(m.matchers);
  return {std::move(r), ""};
}

namespace {

// The Credential the first act created holds exactly what was asked: the name, no logins, the Matchers.
bool targetAcked(const api::Target& t, const targetRequest& req) {
  const auto& matchers = api::Elements(t.Matchers);
  // The equal count rules out extra Matchers, which the search below would not notice. A
  // Credential just created must also have no logins.
  if (t.Name != req.name || !api::Elements(t.Identities).empty() || matchers.size() != req.matchers.size()) {
    return false;
  }
  // Order is ignored: asked a, b and answered b, a passes, while a, c fails because b is not
  // found.
  for (const auto& asked : req.matchers) {
    bool found = false;
    for (const auto& m : matchers) found = found || m.Pattern == asked;
    if (!found) return false;
  }
  return true;
}

// The second act: the login, its field and Secrets under the new Credential, with the way back on failure.
int ownerTargetSecondAct(App& app, const output& out, agentWriter& writer, const writeMaterial& material,
                         const targetRequest& req, const std::string& targetID, client::GraphCreate plan) {
  // Built before the attempt because both failure messages below may need it. targetID is already
  // known to be canonical, so it can go into the command unquoted.
  std::string next = ownerIdentityCreateCommand(targetID, req.login, req.methodType, req.envName);
  // The wording for when it is unknown whether the second write took effect. It asks for a look at
  // the Target first, because running the command blindly could create a second login.
  partialResult uncertain{
      util::Sprintf("Target %s (%s) was created; its Identity, Auth Method and Secrets may or may not exist. Inspect "
                    "the Target first (GET /targets/%s with this Agent's token). Only if they are missing: %s. "
                    "Nothing was retried.",
                    targetID, req.name, targetID, next),
      {{"target_created", "true"}, {"identity_outcome", "uncertain"}, {"target_id", targetID}}};
  // The wording for when nothing of the second act was written, so finishing or deleting the
  // Target are both offered. It points at uncertain, so that one must be declared first and both
  // must live until ownerGraphCreate returns.
  partialResult partial{
      util::Sprintf("Target %s (%s) was created, but its Identity, Auth Method and Secrets were not created. Next: "
                    "%s — or brev target delete %s. Nothing was retried.",
                    targetID, req.name, next, targetID),
      {{"target_created", "true"}, {"target_id", targetID}}, &uncertain};
  // A copy carries the partial result, so the messages about a half-finished Credential attach
  // only to failures of the second act. The final success line is printed through the untouched
  // out.
  output second = out;
  second.partial = &partial;
  // The plan was made before the Target existed and has no Target id. It must be set now, because
  // ownerCoverage compares it with the coverage for kind "identity".
  plan.TargetID = targetID;
  step<writeIDs> written = ownerGraphCreate(app, second, writer, "identity", material, std::move(plan));
  if (!written) return written.error();
  (*written)["target_id"] = targetID;
  // The Target's id is added to the ids of the second act, so one answer names everything both
  // acts created.
  return printWriteIDs(out, *written, material.input.pub);
}

// A Credential with its Matchers, then its login, field and Secrets in a second act; prints the ids.
int ownerTargetCreate(App& app, const output& out, agentWriter& writer, const writeMaterial& material,
                      const targetRequest& req) {
  // Stays empty when no name was given. A name DB becomes "DB" with its quotes, and it is this
  // quoted form that gets validated. That happens before the first request, so a bad name can't
  // leave an empty Target behind.
  util::RawJSON env;
  if (!req.envName.empty()) {
    env.bytes = util::JSONQuote(req.envName);
    if (!validGraphEnv(env))
      return out.end({.reason = "usage", .code = "usage", .message = "invalid environment variable base name"});
  }
  // Planned before the Target is created, with an empty Target id that ownerTargetSecondAct fills
  // in.
  client::GraphCreate plan = planGraphCreate(material.input, false, "identity", "", req.login, req.methodType, env);
  // The first change on the service. From here on, an error that ends the command must tell the
  // person what may already exist.
  auto target = writer.client->CreateOwnerTarget(api::Context{}, req.name, req.matchers);
  if (!target) return failWriteMutation(out, target.error());
  // The id goes into messages and a suggested command, so it must be canonical before use. Without
  // a usable id the outcome is uncertain and no Target can be named.
  if (!util::CanonicalID(target->Id, "tgt")) return out.ackUncertain("creation");
  // A usable id with the wrong content stops the command before any login or Secret is written
  // under a Target that differs from the request.
  if (!targetAcked(*target, req)) {
    partialResult inspect{
        util::Sprintf("Target %s exists, but its acknowledgement does not match the name and Matchers asked for. "
                      "Inspect it (GET /targets/%s with this Agent's token) before acting; nothing more was written "
                      "and nothing was retried.",
                      target->Id, target->Id),
        {{"target_created", "true"}, {"target_id", target->Id}}};
    // out is const, so the partial result is attached to a copy. The copy holds a pointer to
    // inspect and is used only while inspect is still in scope.
    output o = out;
    o.partial = &inspect;
    return o.ackUncertain("creation");
  }
  return ownerTargetSecondAct(app, out, writer, material, req, target->Id, std::move(plan));
}

}  // namespace

// The order is parse, check the request, open the writer, check ownership, read the material,
// write. The material comes last, so a command that is refused earlier doesn't consume stdin.
int cmdTargetCreate(App& app, const std::vector<std::string>& args) {
  FlagSet fs("target create");
  writerFlags writer = addWriterFlags(fs, false);
  materialFlags material = addMaterialFlags(fs, true);
  targetFlags target;
  addTargetFlags(fs, target);
  parsedArgs parsed = parseCommandFlags(app, fs, kTargetUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, writer.service->json};
  targetRequestResult req = target.request(*parsed, "target create", writer);
  if (!req.refusal.empty()) return out.usageError(req.refusal);

  auto w = openAgentWriter(app, out, "target create", writerKind::writeSeal, writer);
  if (!w) return w.error();
  // Ownership is known only once the writer is open, so this can't be part of the request checks.
  if (!w->owner) return notOwner(out);

  // Read the material for the first field.
  std::string mainType = e2ee::MaterialType(req.request.methodType);
  // The second value is asked for only with password+totp, where one login gets both a password
  // and a seed. For other types only the material of mainType is read.
  auto m = material.read(app, out, req.request.methodType == "password+totp", mainType);
  if (!m) return m.error();
  return ownerTargetCreate(app, out, *w, *m, req.request);
}

// Only dispatches: the verb is cut off and the remaining arguments go to the command, which parses
// its own flags.
int cmdTarget(App& app, const Args& args) {
  std::string_view verb = args.empty() ? std::string_view() : std::string_view(args[0]);
  // An empty list gives an empty rest, because the offset is then 0 and begin is not moved past
  // the end.
  Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "create") return cmdTargetCreate(app, rest);
  if (verb == "delete") return cmdVaultDelete(app, "target", rest);
  return output{&app, false}.usageError(kTargetUsage);
}

}  // namespace brev::cli
