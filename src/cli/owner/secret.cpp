// brev secret: Secrets by their canonical ids on an owner machine. The verb table, and the verb set, which
// adds a Secret of a type the field does not hold yet.
#include "cli/owner/secret.h"

#include <array>
#include <nlohmann/json.hpp>

#include "cli/core/flags.h"
#include "cli/vault/writeplan.h"
#include "cli/write/keypair.h"
#include "cli/write/secretrotation.h"
#include "cli/write/secretwrite.h"
#include "cli/write/vaultdelete.h"
#include "cli/write/writematerial.h"
#include "util/canonicalid.h"

namespace brev::cli {

namespace {

// Serves as the help of secret set and also as the answer to a missing or unknown verb in
// cmdSecret.
constexpr std::string_view kSecretSetUsage =
    "usage: brev secret set <auth-method-id> --type <type> [--generate] [--always-ask] [--no-wait] [--ask <id>] "
    "[--json]\n"
    "\n"
    "Types: password, api-key, totp, ssh-key, pgp-key, config-file. A config-file is a whole UTF-8 text file\n"
    "of 1 to 65536 bytes piped on stdin, sealed byte for byte with its line breaks; it is never generated and\n"
    "never printed back.\n"
    "\n"
    "--generate builds a password (32 characters by default; tune with --length and --charset) or an\n"
    "ed25519 SSH or PGP key locally; no stdin value may accompany it. Generated keys have no passphrase\n"
    "unless --passphrase generate is given, which stores the passphrase with the key in one write. After\n"
    "success only the public key, its fingerprint and ids appear.\n"
    "\n"
    "--no-wait prints a pending Write Approval id without fetching the coverage; --ask <id> resumes it, and\n"
    "every resume must keep the same act, type and options. Consumed approvals and uncertain writes are never\n"
    "repeated automatically.\n"
    "\n"
    "The verb adds a Secret of a type the field does not hold yet, under a write Ask unless the person you\n"
    "work for answered Always or For a while for this Credential. A pinned Tenant signing key is required.\n"
    "Without --generate the value is read from piped stdin (up to 64 KiB), spaces and trailing newlines\n"
    "preserved, and is never passed as an argument. Only identifiers and, for generated keys, public material\n"
    "are printed; --json carries the same acknowledgement. An existing type conflicts; rotation is a separate\n"
    "operation. Supplied PGP or SSH keys need --passphrase none or --passphrase-file <private-file>; exact file\n"
    "bytes are preserved and never echoed. --always-ask fences dispensing in the same write; staging stays\n"
    "possible. secret flag <secret-id> fences an existing Secret without retrieving it. --token @<file> is\n"
    "supported; --token - conflicts with the value on stdin.\n"
    "\n"
    "An Agent that owns its Account writes as its owner: no Write Approval, the version signed with the\n"
    "Tenant signing key, and --no-wait, --ask and --always-ask do not apply.";

// The order carries no meaning, as settable searches the whole list. A type added here must also
// be added to the refusal text in secretSetRefusal and to the usage above, which both spell the
// types out.
constexpr std::array<std::string_view, 6> kSetTypes = {"totp", "api-key", "pgp-key", "ssh-key", "password",
                                                       "config-file"};

// Compares exactly, so "Password" or an empty type is not settable.
bool settable(std::string_view t) {
  for (auto s : kSetTypes) {
    if (s == t) return true;
  }
  return false;
}

// Plans, asks, reads the coverage and writes one new Secret.
int secretSet(App& app, const output& out, agentWriter& writer, std::string_view fieldID, writeMaterial& material,
              const writerFlags& flags, std::string_view secretType) {
  const secretInput& input = material.input;
  // The plan is given the expiry, the passphrase choice and the fence, but not the value. The
  // value is used only in the writing calls at the end.
  auto plan = planWrite(fieldID, secretType, std::nullopt, {}, input.expiry, input.phrase, flags.fenced());
  if (!plan) return out.fail(plan.error());
  // The plan is moved away here. Everything after this line must use approved->plan, which belongs
  // together with approved->approvalID.
  auto approved = approveAsWriter(app, out, writer, std::move(*plan), flags);
  if (!approved) return approved.error();
  // The coverage is read only once the approval step has succeeded, because the read takes the
  // approval id. A failure here or above returns the exit code already decided by that step, so
  // nothing more is printed.
  auto covered = secretSetCoverage(app, out, writer, approved->plan, approved->approvalID);
  if (!covered) return covered.error();
  // Key pair types take their own route because the public half, input.pub, has to travel with the
  // private value. Every other type hands the whole input to createSecretVersion.
  if (isKeyPairType(secretType)) {
    return writeAgentPair(app, out, *writer.client, *covered, approved->plan.AuthMethodID, secretType,
                          input.value, input.phrase, input.expiry, writer.who, std::nullopt, input.pub, approved->plan,
                          approved->approvalID);
  }
  return createSecretVersion(app, out, writer, *covered, approved->approvalID, approved->plan, input,
                             flags.fenced());
}

}  // namespace

// An empty result means the command line is accepted. Checks run in order and the first refusal
// wins, and positionals[0] is read only after the count is known to be one. For two ids the answer
// is about the id, even if --type is wrong too.
std::string secretSetRefusal(const std::vector<std::string>& positionals, std::string_view secretType,
                             std::string_view command, writerKind kind, const writerFlags& flags) {
  if (positionals.size() != 1 || !util::CanonicalID(positionals[0], "am")) {
    return "secret set requires exactly one Auth Method id (am_ followed by 32 lowercase base32 characters)";
  }
  if (!settable(secretType)) {
    return "secret set: --type must be password, api-key, totp, pgp-key, ssh-key, or config-file; passphrases "
           "require a paired write";
  }
  // The rules for the writer flags come last and depend on kind, so their refusal is returned
  // unchanged, empty or not.
  return flags.refusal(command, kind);
}

// Works in the order parse, refuse, read the material, open the writer, write. Each step that
// fails ends the command with its own exit code, so a later step can rely on the earlier ones.
int cmdSecretSet(App& app, const Args& args) {
  FlagSet fs("secret set");
  std::string secretType;
  fs.String("type", &secretType);
  materialFlags material = addMaterialFlags(fs, false);
  writerFlags flags = addWriterFlags(fs, true);
  parsedArgs parsed = parseCommandFlags(app, fs, kSecretSetUsage, args);
  if (!parsed) return parsed.error();
  // Can be built only after parsing, because the --json flag decides how every later message is
  // printed.
  output out{&app, flags.service->json};
  // Comes before material.read so that a mistyped command is turned away without consuming stdin.
  if (auto refused = secretSetRefusal(*parsed, secretType, "secret set", writerKind::writeSeal, flags);
      !refused.empty()) {
    return out.usageError(refused);
  }
  // The value is read before the writer is opened, so unusable material ends the command without
  // opening one. target create does these two steps the other way round.
  auto m = material.read(app, out, false, secretType);
  if (!m) return m.error();
  auto writer = openAgentWriter(app, out, "secret set", writerKind::writeSeal, flags);
  if (!writer) return writer.error();
  // The first positional exists because secretSetRefusal accepts exactly one.
  return secretSet(app, out, *writer, (*parsed)[0], *m, flags, secretType);
}

int cmdSecret(App& app, const Args& args) {
  std::string_view verb = args.empty() ? std::string_view() : std::string_view(args[0]);
  // With no arguments the offset is 0, since stepping past the end of an empty list would be
  // undefined. For "set am_x --type totp" rest begins at am_x.
  Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "set") return cmdSecretSet(app, rest);
  if (verb == "flag") return cmdSecretFlag(app, rest);
  // Gets args and not rest: one function serves three verbs and needs the verb to tell them apart.
  // The other commands receive the arguments after the verb.
  if (verb == "stage" || verb == "promote" || verb == "discard") return cmdSecretRotation(app, args);
  if (verb == "delete") return cmdVaultDelete(app, "secret", rest);
  // No flags have been parsed at this point, so --json is not known and the refusal is made with
  // json false.
  return output{&app, false}.usageError(kSecretSetUsage);
}

}  // namespace brev::cli
