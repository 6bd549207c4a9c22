// brev target create|delete: Credentials by id on an owner machine. Creating a Credential by id is for an
// Agent that owns its Tenant; any other Agent saves a new Credential by name under a write Ask.
#include "cli/target.h"

#include <algorithm>
#include <set>

#include "cli/agentwriter.h"
#include "cli/commands.h"
#include "cli/graphnames.h"
#include "cli/ownergraph.h"
#include "cli/vaultdelete.h"
#include "cli/vaultgraph.h"
#include "e2ee/methodtype.h"
#include "names/names.h"
#include "util/lowerfull.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

// Serves the `target` command: cmdTarget picks create or delete from the first argument and passes
// the rest on. For a create, the parsed flags fill a targetFlags, whose request() turns them into
// a normalised targetRequest or a refusal text. Only then is the agent writer opened, its
// ownership checked and the secret material read, and ownerTargetCreate receives all of it. A
// badly formed command is therefore refused before the writer opens, and a caller that is not an
// owner before any material is read.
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

constexpr std::string_view kDistinctMatcher = "each --matcher must be a distinct host, host:port or *.wildcard";

// The writer is open and does not write as its Tenant's owner: it is pointed at save.
int notOwner(const output& out) {
  return out.usageError(
      "target create is only for an Agent that owns its Tenant; save a new Credential with: brev save <name> "
      "--field <type> --address <host> --reason \"<why>\"");
}

}  // namespace

util::Status matcherList::Set(std::string_view value) {
  values.emplace_back(value);
  return util::Status{};
}

std::string matcherList::String() const { return util::Join(values, ","); }

// Given "B.io" and "A.io", which Normalize leaves as they are, the result is "a.io", "b.io";
// "A.io" with "a.io" is refused, because values are compared after lower-casing. A refusal carries
// no matchers, so a caller must look at it before using the list.
normalizedMatchers normalizeMatchers(const std::vector<std::string>& values) {
  normalizedMatchers out;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string m = util::ToLowerFull(names::Normalize(v));
    // The set takes a copy of m, so moving m into the result below leaves the record of seen
    // values intact.
    if (m.empty() || !seen.insert(m).second) return {{}, std::string(kDistinctMatcher)};
    out.matchers.push_back(std::move(m));
  }
  std::sort(out.matchers.begin(), out.matchers.end());
  // The count is checked after the loop, so an empty or repeated value is reported ahead of an
  // overlong list. Sixteen values pass; the seventeenth sets tooMany.
  if (out.matchers.size() > kMaxMatchers) {
    return {{}, util::Sprintf("at most %d --matcher values", static_cast<int>(kMaxMatchers)), true};
  }
  return out;
}

void addTargetFlags(FlagSet& fs, targetFlags& f) {
  fs.String("name", &f.name);
  fs.String("identity", &f.identity);
  fs.String("type", &f.typ);
  fs.String("env-name", &f.env);
  // The callback appends through Set, which lets --matcher be given several times where the other
  // flags hold one value.
  fs.Func("matcher", [&f](std::string_view v) { return f.matchers.Set(v); });
}

targetRequestResult targetFlags::request(const std::vector<std::string>& positionals, std::string_view command,
                                         const writerFlags& writer) const {
  if (!positionals.empty()) return {{}, "target create takes no positional arguments"};
  if (auto refused = writer.refusal(command, writerKind::writeSeal); !refused.empty()) return {{}, refused};
  targetRequest r;
  // Names are normalised before validGraphName sees them, so the form that is checked is also the
  // form that goes into the request.
  r.name = names::Normalize(name);
  r.login = names::Normalize(identity);
  r.envName = names::Normalize(env);
  if (!validGraphName(r.name) || !validGraphName(r.login)) {
    return {{}, "--name and --identity require normalized nonblank names of at most 200 characters"};
  }
  // Unlike the names, the type is neither trimmed nor lower-cased here; it is stored exactly as it
  // was checked.
  if (auto refused = methodTypeRefusal(typ); !refused.empty()) return {{}, refused};
  r.methodType = typ;
  normalizedMatchers m = normalizeMatchers(matchers.values);
  if (!m.refusal.empty()) return {{}, m.refusal};
  r.matchers = std::move(m.matchers);
  return {std::move(r), ""};
}

int cmdTargetCreate(App& app, const std::vector<std::string>& args) {
  FlagSet fs("target create");
  writerFlags writer = addWriterFlags(fs, false);
  materialFlags material = addMaterialFlags(fs, true);
  targetFlags target;
  addTargetFlags(fs, target);
  parsedArgs parsed = parseCommandFlags(app, fs, kTargetUsage, args);
  if (!parsed) return parsed.error();
  // Built after parsing, since the --json choice is not known earlier.
  output out{&app, writer.service->json};
  targetRequestResult req = target.request(*parsed, "target create", writer);
  if (!req.refusal.empty()) return out.usageError(req.refusal);

  auto w = openAgentWriter(app, out, "target create", writerKind::writeSeal, writer);
  if (!w) return w.error();
  // Ownership can be judged only on an open writer, and it is settled before material is read from
  // stdin or generated.
  if (!w->owner) return notOwner(out);

  // Read the material for the first field.
  std::string mainType = e2ee::MaterialType(req.request.methodType);
  auto m = material.read(app, out, req.request.methodType == "password+totp", mainType);
  if (!m) return m.error();
  return ownerTargetCreate(app, out, *w, *m, req.request);
}

int cmdTarget(App& app, const Args& args) {
  std::string_view verb = args.empty() ? std::string_view() : std::string_view(args[0]);
  // With no arguments the offset is 0, which keeps the start iterator from passing the end; the
  // empty verb then falls through to the usage error.
  Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "create") return cmdTargetCreate(app, rest);
  if (verb == "delete") return cmdVaultDelete(app, "target", rest);
  return output{&app, false}.usageError(kTargetUsage);
}

}  // namespace brev::cli
