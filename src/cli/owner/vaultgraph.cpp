/*
 * Takes the create, update and delete verbs of the identity and auth-method nouns from the command
 * line to printed ids. cmdVaultGraph picks the verb and hands delete on; cmdGraphWrite parses the
 * flags of the other two, and graphFlags::request turns them into one checked graphRequest before
 * a writer is opened. The request becomes a plan, and the opened writer decides its path: an owner
 * writes directly, another Agent goes through approveWrite first. Refusals travel as text until
 * cmdGraphWrite reports them as usage errors; later steps hand back exit codes.
 */
#include "cli/owner/vaultgraph.h"

#include "cli/owner/ownergraph.h"

#include <nlohmann/json.hpp>

#include "cli/agent/agentwriter.h"
#include "cli/write/graphcreate.h"
#include "cli/vault/graphnames.h"
#include "cli/write/vaultdelete.h"
#include "cli/vault/sealversion.h"
#include "cli/write/writeapproval.h"
#include "cli/write/writematerial.h"
#include "cli/vault/writeplan.h"
#include "client/graphwrites.h"
#include "e2ee/methodtype.h"
#include "names/names.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/json.h"

namespace brev::cli {

namespace {

constexpr std::string_view kGraphUsage =
    "usage: brev identity create <target-id> --name <name> --type <method-type> [--generate] [--json]\n"
    "       brev identity update <identity-id> --name <name> [--json]\n"
    "       brev auth-method create <identity-id> --type <method-type> [--env-name <name>] [--generate] [--json]\n"
    "       brev auth-method update <auth-method-id> (--env-name <name> | --clear-env-name) [--json]\n"
    "       brev identity delete <identity-id> [--json]  (reversible by the person you work for for 30 days;\n"
    "                                                    revokes your Grants on it, see --help)\n"
    "       brev auth-method delete <auth-method-id> [--json]  (reversible by the person you work for for 30 days)\n"
    "\n"
    "create makes the Identity, Method and complete initial Secret set atomically. Material comes from piped\n"
    "stdin or is generated locally (a password, an SSH or a PGP key). For password+totp the Target-issued\n"
    "seed comes from --totp-file <private-file> while stdin or --generate supplies the password. API keys and\n"
    "TOTP seeds cannot be generated. Keys accept --passphrase none or --passphrase-file <private-file>;\n"
    "generated keys also --passphrase generate. Secret values are never passed as arguments. --always-ask\n"
    "fences dispensing for each non-passphrase Secret. --no-wait prints a pending Write Approval without\n"
    "coverage or material writes; an Ask is resumed with --ask <id> and the same inputs and options, keeping\n"
    "the ids minted first and the metadata compared against. No mutation is retried automatically. Only\n"
    "identifiers and generated public key material are printed after success.\n"
    "\n"
    "An Agent that owns its Tenant writes these as its owner, with no Write Approval and versions signed with\n"
    "the Tenant signing key; --no-wait, --ask and --always-ask do not apply.";

// The kind of the positional id of each command.
std::string_view idPrefix(std::string_view noun, bool create) {
  // Creation names the parent and update the node itself: identity create takes a tgt id and
  // identity update an idn id, auth-method create an idn id and auth-method update an am id.
  if (noun == "identity") return create ? "tgt" : "idn";
  return create ? "idn" : "am";
}

// The flags that only creation takes, in the order their refusal names them.
constexpr std::string_view kCreationOnly[] = {"type",   "totp-file", "passphrase", "passphrase-file",
                                              "generate", "length",  "charset",    "always-ask"};

// Returns the first reason an update cannot run, or empty. The order of the table decides, not the
// order typed: with --charset and --length both given, the refusal names --length. It looks at
// which flags appeared, not at their values.
std::string updateRefusal(std::string_view noun, const givenFlags& given) {
  for (auto flag : kCreationOnly) {
    if (given.contains(flag)) return util::Sprintf("--%s applies only to creation", flag);
  }
  bool env = given.contains("env-name") || given.contains("clear-env-name");
  if (noun == "identity" && env) return "environment options apply to Auth Methods";
  // Without either flag there would be no change to send. An identity update has its counterpart
  // in graphNameOption, which demands a valid name.
  if (noun == "auth-method" && !env) return "update requires --env-name or --clear-env-name";
  return "";
}

// The write of a renamed login, once approved.
int identityUpdate(App& app, const output& out, agentWriter& writer, const writerFlags& flags,
                   client::IdentityUpdate plan) {
  // An owner needs no Write Approval, so the plan is sent as it stands.
  if (writer.owner) return ownerIdentityUpdate(out, *writer.client, plan);
  auto approved = approveWrite(app, out, *writer.client, writer.who.agentID, std::move(plan), flags);
  if (!approved) return approved.error();
  // The plan passed in was moved into approveWrite; from here on the one that came back approved
  // counts, for the request and for the check of the answer.
  const client::IdentityUpdate& p = approved->plan;
  auto answer = client::UpdateGraphIdentity(*writer.client, api::Context{}, approved->approvalID, p);
  if (!answer) return failWriteMutation(out, answer.error());
  // A mismatch shows up after the service has answered the write, so the outcome is reported as
  // uncertain and not as a plain failure.
  if (answer->Id != p.IdentityID || answer->Name != p.Name) return out.ackUncertain("graph");
  return printWriteIDs(out, {{"identity_id", answer->Id}}, std::nullopt);
}

// The write of a field's new environment base name, once approved.
int methodUpdate(App& app, const output& out, agentWriter& writer, const writerFlags& flags,
                 client::MethodUpdate plan) {
  if (writer.owner) return ownerMethodUpdate(out, *writer.client, plan);
  auto approved = approveWrite(app, out, *writer.client, writer.who.agentID, std::move(plan), flags);
  if (!approved) return approved.error();
  const client::MethodUpdate& p = approved->plan;
  auto answer = client::UpdateGraphMethod(*writer.client, api::Context{}, approved->approvalID, p);
  if (!answer) return failWriteMutation(out, answer.error());
  // graphUpdate leaves AuthMethodType unset, so the type compared here is the one the approved
  // plan carries. The owner path has no such value and settles for a type that parses.
  if (answer->Id != p.AuthMethodID || answer->Type != p.AuthMethodType || !graphEnvAck(answer->EnvName, p.EnvName)) {
    return out.ackUncertain("graph");
  }
  return printWriteIDs(out, {{"auth_method_id", answer->Id}}, std::nullopt);
}

// The Write Approval, then the approved path.
int supervisedGraphCreate(App& app, const output& out, agentWriter& writer, std::string_view kind,
                          const writeMaterial& material, const writerFlags& flags, client::GraphCreate plan) {
  auto approved = approveWrite(app, out, *writer.client, writer.who.agentID, std::move(plan), flags);
  if (!approved) return approved.error();
  return approvedGraphCreate(app, out, writer, kind, material, approved->plan, approved->approvalID);
}

// identity create and auth-method create once the command line holds.
int graphCreate(App& app, const output& out, std::string_view command, const writerFlags& flags,
                const materialFlags& materialFlags, const graphRequest& req) {
  std::string mainType = e2ee::MaterialType(req.methodType);
  bool passwordTOTP = req.methodType == "password+totp";
  // Material is read before the writer is opened, so input that cannot be used ends the command
  // before an approval is asked for.
  auto material = materialFlags.read(app, out, passwordTOTP, mainType);
  if (!material) return material.error();
  client::GraphCreate plan = planGraphCreate(material->input, flags.fenced(), req.noun, req.id, req.name,
                                             req.methodType, req.envName);
  auto writer = openAgentWriter(app, out, command, writerKind::writeSeal, flags);
  if (!writer) return writer.error();
  // The plan is moved into exactly one of the two paths. The owner path prints its ids here,
  // together with the public part of the material; approvedGraphCreate finishes the other one.
  if (writer->owner) {
    step<writeIDs> written = ownerGraphCreate(app, out, *writer, req.noun, *material, std::move(plan));
    if (!written) return written.error();
    return printWriteIDs(out, *written, material->input.pub);
  }
  return supervisedGraphCreate(app, out, *writer, req.noun, *material, flags, std::move(plan));
}

// Needs no material, so it opens the writer at once and fills the plan that fits the noun. The
// request was checked before, so the id has the right prefix and an identity has a valid name.
int graphUpdate(App& app, const output& out, std::string_view command, const writerFlags& flags,
                const graphRequest& req) {
  auto writer = openAgentWriter(app, out, command, writerKind::writeSeal, flags);
  if (!writer) return writer.error();
  if (req.noun == "identity") {
    client::IdentityUpdate plan;
    plan.IdentityID = req.id;
    plan.Name = req.name;
    return identityUpdate(app, out, *writer, flags, std::move(plan));
  }
  client::MethodUpdate plan;
  plan.AuthMethodID = req.id;
  // Either a JSON string to set or JSON null to clear; updateRefusal has already turned away an
  // update with neither.
  plan.EnvName = req.envName;
  return methodUpdate(app, out, *writer, flags, std::move(plan));
}

int cmdGraphWrite(App& app, std::string_view noun, std::string_view verb, const Args& args) {
  std::string command = std::string(noun) + " " + std::string(verb);
  FlagSet fs(command);
  writerFlags writer = addWriterFlags(fs, true);
  // Creation flags are registered for update too, so that updateRefusal can name the misplaced
  // one.
  materialFlags material = addMaterialFlags(fs, true);
  graphFlags graph = addGraphFlags(fs);
  parsedArgs parsed = parseCommandFlags(app, fs, kGraphUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, writer.service->json};
  // Each flag that a refusal asks about must be in this list: one that is left out looks as if it
  // had not been given.
  givenFlags given = givenOf(fs, {"type", "totp-file", "passphrase", "passphrase-file", "generate", "length",
                                  "charset", "always-ask", "name", "env-name", "clear-env-name"});
  graphRequestResult req = graph.request(noun, verb, given, *parsed, writer);
  if (!req.refusal.empty()) return out.usageError(req.refusal);
  if (verb == "create") return graphCreate(app, out, command, writer, material, req.request);
  return graphUpdate(app, out, command, writer, req.request);
}

}  // namespace

// Goes by appearance and not by value, which lets a flag given with its default still count.
givenFlags givenOf(const FlagSet& fs, std::initializer_list<std::string_view> known) {
  givenFlags given;
  for (auto name : known) {
    if (fs.Given(name)) given.emplace(name);
  }
  return given;
}

// The flag set receives raw pointers while the record is returned by value. The shared_ptr members
// keep the values at the same addresses in each copy, so a parse after this return still fills
// them.
graphFlags addGraphFlags(FlagSet& fs) {
  graphFlags g;
  fs.String("name", g.name.get());
  fs.String("type", g.typ.get());
  fs.String("env-name", g.env.get());
  fs.Bool("clear-env-name", g.clearEnv.get());
  return g;
}

// For an identity a missing --name arrives as an empty string and is refused by the same check as
// a blank one. An auth-method passes with an empty value as long as the flag is absent.
graphOption graphNameOption(std::string_view noun, std::string_view name, const givenFlags& given) {
  if (noun != "identity") {
    if (given.contains("name")) return {"", "--name applies only to Identities"};
    return {"", ""};
  }
  std::string normal = names::Normalize(name);
  if (!validGraphName(normal)) return {"", "--name requires a normalized nonblank Identity name of at most 200 characters"};
  return {std::move(normal), ""};
}

// The result has three states that later steps tell apart: empty bytes for no flag, JSON null for
// clearing, and a JSON string for a new name.
graphEnv graphEnvOption(std::string_view envName, const givenFlags& given) {
  bool named = given.contains("env-name");
  bool cleared = given.contains("clear-env-name");
  if (named && cleared) return {{}, "--env-name and --clear-env-name are mutually exclusive"};
  if (cleared) return {util::RawJSON{"null"}, ""};
  if (!named) return {{}, ""};
  util::RawJSON raw;
  // The JSON library throws on text that is not valid UTF-8; the catch turns that into an ordinary
  // refusal.
  try {
    raw.bytes = util::JSONCompact(nlohmann::json(names::Normalize(envName)));
  } catch (const nlohmann::json::exception&) {
    return {{}, "invalid environment variable base name"};
  }
  if (raw.bytes == "null" || !validGraphEnv(raw)) return {{}, "invalid environment variable base name"};
  return {std::move(raw), ""};
}

// The first refusal wins, so a wrong id hides a bad name, and a bad name hides a wrong --type. No
// value is handed on unless the whole command line holds.
graphRequestResult graphFlags::request(std::string_view noun, std::string_view verb, const givenFlags& given,
                                       const std::vector<std::string>& positionals, const writerFlags& writer) const {
  bool create = verb == "create";
  std::string_view prefix = idPrefix(noun, create);
  std::string command = std::string(noun) + " " + std::string(verb);
  if (positionals.size() != 1 || !util::CanonicalID(positionals[0], prefix)) {
    return {{}, util::Sprintf("%s requires exactly one canonical %s id", command, prefix)};
  }
  if (auto refused = writer.refusal(command, writerKind::writeSeal); !refused.empty()) return {{}, refused};
  graphOption n = graphNameOption(noun, *name, given);
  if (!n.refusal.empty()) return {{}, n.refusal};
  graphEnv e = graphEnvOption(*env, given);
  if (!e.refusal.empty()) return {{}, e.refusal};
  // An update never looks at the method type's value, since updateRefusal rejects the mere
  // presence of --type.
  if (create) {
    if (auto refused = methodTypeRefusal(*typ); !refused.empty()) return {{}, refused};
  } else if (auto refused = updateRefusal(noun, given); !refused.empty()) {
    return {{}, refused};
  }
  graphRequest r{.noun = std::string(noun), .create = create, .id = positionals[0], .name = std::move(n.value),
                 .methodType = *typ, .envName = std::move(e.value)};
  return {std::move(r), ""};
}

// A missing verb becomes an empty view and an empty rest, matches no branch and ends in the usage
// text. Otherwise the verb is cut off and the rest goes to the command.
int cmdVaultGraph(App& app, std::string_view noun, const Args& args) {
  std::string_view verb = args.empty() ? std::string_view() : std::string_view(args[0]);
  Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "delete") return cmdVaultDelete(app, noun, rest);
  if (verb == "create" || verb == "update") return cmdGraphWrite(app, noun, verb, rest);
  // No flags have been parsed at this point, so the refusal is reported with JSON output off.
  return output{&app, false}.usageError(kGraphUsage);
}

}  // namespace brev::cli
