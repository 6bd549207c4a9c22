// The command words and their handlers. Each handler is called with the App and the arguments after its
// command word, parses its own flags through parseCommandFlags, reports every failure through the output
// contract, and returns the exit code.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/core/app.h"

namespace brev::cli {

using Args = std::vector<std::string>;
using Handler = int (*)(App& app, const Args& args);

struct command {
  std::string_view word;
  Handler handler;
};

// Connection and trust.
int cmdConnect(App& app, const Args& args);
int cmdStatus(App& app, const Args& args);
int cmdServer(App& app, const Args& args);
int cmdPinSigningKey(App& app, const Args& args);
// Retrieval and hand-over.
int cmdGet(App& app, const Args& args);
int cmdRun(App& app, const Args& args);
int cmdList(App& app, const Args& args);
int cmdAlwaysAsk(App& app, const Args& args);
int cmdClean(App& app, const Args& args);
int cmdReap(App& app, const Args& args);
// Vault writes.
int cmdSave(App& app, const Args& args);
int cmdRotate(App& app, const Args& args);
int cmdDelete(App& app, const Args& args);
int cmdGroup(App& app, const Args& args);
int cmdTarget(App& app, const Args& args);
int cmdVaultGraph(App& app, std::string_view kind, const Args& args);
int cmdSecret(App& app, const Args& args);
// Agent-owned Tenants.
int cmdClaim(App& app, const Args& args);
int cmdRecover(App& app, const Args& args);
int cmdRegister(App& app, const Args& args);
// Self-update and installation.
int cmdUpdate(App& app, const Args& args);
int cmdUpdateHelper(App& app, const Args& args);
int cmdVersion(App& app, const Args& args);
int cmdSkill(App& app, const Args& args);

// The literal commands, in the order of the usage texts.
std::span<const command> commandTable();
// The commands that exist only on an owner machine.
std::span<const command> ownerCommands();
// The message of a retired command word; empty for a word that is not retired.
std::string_view retiredCommandMessage(std::string_view word);

// True when this machine's pinned Agent owns its Tenant; any error gives false.
bool ownerMachine(App& app);
// Removes the handed-over files of the config dir whose expiry has come (by the App's clock, read only
// when there is a deliveries directory).
util::Status sweepHandedOverFiles(const App& app, const std::string& configDir);


}  // namespace brev::cli
