/*
 * Holds the static tables that pair each command word with its handler, and each retired word with
 * the message that replaces it. The tables go out as spans over constexpr arrays, so callers may
 * keep them and nothing is allocated. The words target, identity, auth-method and secret stand in
 * both the owner table and the retired table, so the word alone does not settle its meaning:
 * ownerMachine tells from the token store whether this machine has the owner commands.
 */
#include "cli/core/commands.h"

#include "cli/core/flags.h"
#include "cli/core/output.h"

namespace brev::cli {

namespace {

// A Handler is a plain function pointer with no room for a kind, so these two wrappers fix the
// kind and share cmdVaultGraph.
int cmdIdentity(App& app, const Args& args) { return cmdVaultGraph(app, "identity", args); }
int cmdAuthMethod(App& app, const Args& args) { return cmdVaultGraph(app, "auth-method", args); }

constexpr command kCommands[] = {
    {"connect", cmdConnect},
    {"status", cmdStatus},
    {"server", cmdServer},
    {"pin-signing-key", cmdPinSigningKey},
    {"get", cmdGet},
    {"run", cmdRun},
    {"list", cmdList},
    {"always-ask", cmdAlwaysAsk},
    {"clean", cmdClean},
    {"__reap", cmdReap},
    {"save", cmdSave},
    {"rotate", cmdRotate},
    {"delete", cmdDelete},
    {"group", cmdGroup},
    {"claim", cmdClaim},
    {"recover", cmdRecover},
    {"register", cmdRegister},
    {"update", cmdUpdate},
    {"upgrade", cmdUpdate},
    {"__update", cmdUpdateHelper},
    {"version", cmdVersion},
    {"skill", cmdSkill},
};

constexpr command kOwnerCommands[] = {
    {"target", cmdTarget},
    {"identity", cmdIdentity},
    {"auth-method", cmdAuthMethod},
    {"secret", cmdSecret},
};

struct retiredCommand {
  std::string_view word;
  std::string_view message;
};

constexpr retiredCommand kRetiredCommands[] = {
    {"discover", "brev discover is gone: brev list <address> shows every Credential for an address"},
    {"grants", "brev grants is gone: brev list shows the Credentials this Agent may use"},
    {"whoami", "brev whoami is gone: brev status shows who this machine is connected as"},
    {"fingerprint", "brev fingerprint is gone: brev status prints this Agent's key fingerprint"},
    {"totp", "brev totp is gone: brev get <name> --field totp prints the one-time code"},
    {"request-grant",
     "brev request-grant is gone: brev get <name> --reason \"<why>\" asks by itself, and brev save asks to change "
     "one"},
    {"enroll", "brev enroll is gone: brev connect connects this machine"},
    {"target",
     "brev target is gone: brev save <name> --address <host> saves a new Credential, brev delete <name> deletes "
     "one"},
    {"identity",
     "brev identity is gone: brev save <name> --login <login> adds a login, brev delete <name> --login <login> "
     "deletes one"},
    {"auth-method",
     "brev auth-method is gone: brev save <name> --field <field> adds a field, brev delete <name> --field <field> "
     "deletes one"},
    {"secret",
     "brev secret is gone: brev save, brev delete, brev rotate and brev always-ask take a Credential's name (brev "
     "help advanced)"},
};

}  // namespace

std::span<const command> commandTable() { return kCommands; }
std::span<const command> ownerCommands() { return kOwnerCommands; }

// The match is exact and case-sensitive. The returned view points at a string literal, so it stays
// valid for the whole run.
std::string_view retiredCommandMessage(std::string_view word) {
  for (const retiredCommand& r : kRetiredCommands) {
    if (r.word == word) return r.message;
  }
  return {};
}

// Each step is tested before the next uses it: a refused config dir or a missing pinned Agent ends
// in false, so a caller cannot tell an error from a machine that owns nothing.
bool ownerMachine(App& app) {
  auto store = app.tokenStore();
  if (!store) return false;
  auto agent = store->PinnedAgent();
  return agent && store->OwnsTenant(*agent);
}

}  // namespace brev::cli
