// The commands and housekeeping steps that this build does not have yet. Each line goes when its command
// gets a file of its own.
#include "cli/commands.h"
#include "cli/flags.h"

namespace brev::cli {

int cmdRotate(App& app, const Args& args) { return notBuilt(app, "rotate", args); }
int cmdDelete(App& app, const Args& args) { return notBuilt(app, "delete", args); }

}  // namespace brev::cli
