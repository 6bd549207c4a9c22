// The commands and housekeeping steps that this build does not have yet. Each line goes when its command
// gets a file of its own.
#include "cli/commands.h"
#include "cli/flags.h"

namespace brev::cli {

int cmdSave(App& app, const Args& args) { return notBuilt(app, "save", args); }
int cmdRotate(App& app, const Args& args) { return notBuilt(app, "rotate", args); }
int cmdDelete(App& app, const Args& args) { return notBuilt(app, "delete", args); }
int cmdGroup(App& app, const Args& args) { return notBuilt(app, "group", args); }
int cmdTarget(App& app, const Args& args) { return notBuilt(app, "target", args); }
int cmdVaultGraph(App& app, std::string_view kind, const Args& args) { return notBuilt(app, kind, args); }
int cmdSecret(App& app, const Args& args) { return notBuilt(app, "secret", args); }
int cmdClaim(App& app, const Args& args) { return notBuilt(app, "claim", args); }
int cmdRecover(App& app, const Args& args) { return notBuilt(app, "recover", args); }

}  // namespace brev::cli
