// The commands and housekeeping steps that this build does not have yet. Each line goes when its command
// gets a file of its own.
#include "cli/commands.h"
#include "cli/flags.h"

namespace brev::cli {

int cmdSave(App& app, const Args& args) { return notBuilt(app, "save", args); }

}  // namespace brev::cli
