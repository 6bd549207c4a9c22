/*
 * Runs one command line from its arguments to its exit code. Run resets the per-run state of the
 * App, dispatch does the housekeeping and hands over to the first matching command, and settleExit
 * may then replace a failing code by the one that belongs to the recorded reason. Exceptions that
 * escape a handler are turned into a message and code 1.
 */
#include "cli/cli.h"

#include <exception>

#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "cli/core/reasons.h"
#include "cli/core/usage.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// Owner-machine commands, retired words, literal commands and the help forms, in that order.
int dispatch(App& app, const Args& args) {
  std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  bool sweeps = !(first == "clean" || first == "__reap" || first == "version" || first == "skill");
  if (sweeps) {
    if (auto dir = app.configDir()) {
      // A failed sweep only warns; the command itself still runs.
      if (auto st = sweepHandedOverFiles(app, *dir); !st) {
        (void)app.Stderr->Write(util::Sprintf("warning: removing expired handed-over files: %v\n", st.error()));
      }
    }
  }
  app.autoUpdate(args);
  if (args.empty()) {
    (void)app.Stderr->Write(std::string(mainUsage()) + "\n");
    return usageEnd(app);
  }
  Args rest(args.begin() + 1, args.end());
  // These come before the common table, so on an owner's machine a word found in both goes to the
  // owner's handler; elsewhere it falls through to the later lookups.
  for (const command& c : ownerCommands()) {
    if (c.word == first && ownerMachine(app)) return c.handler(app, rest);
  }
  if (std::string_view message = retiredCommandMessage(first); !message.empty()) {
    (void)app.Stderr->Write("error: " + std::string(message) + "\n");
    return usageEnd(app);
  }
  for (const command& c : commandTable()) {
    if (c.word == first) return c.handler(app, rest);
  }
  if (first == "-h" || first == "help" || first == "--help") {
    std::string_view text = args.size() > 1 && args[1] == "advanced" ? advancedUsage() : mainUsage();
    return output{&app}.emit(std::string(text) + "\n");
  }
  (void)app.Stderr->Write(util::Sprintf("unknown command %q\n%s\n", first, mainUsage()));
  return usageEnd(app);
}

int internalError(App& app, std::string_view what) {
  (void)app.Stderr->Write(util::Sprintf("error: internal error: %s \u2014 please report this\n%s\n", what,
                                        reasonLine("unexpected")));
  return 1;
}

}  // namespace

int App::settleExit(const std::vector<std::string>&, int code) const {
  // Success stays 0 even when a reason was recorded, and with childExited set the code passes
  // through unchanged.
  if (code == 0 || childExited) return code;
  if (!endReason.empty()) return exitOf(endReason);
  return code;
}

int Run(App& app, const std::vector<std::string>& args) {
  try {
    // Cleared on each run, since a reason or child exit left from an earlier run on the same App
    // would change this run's exit code.
    app.endReason.clear();
    app.childExited = false;
    int code = dispatch(app, args);
    // These two words keep the handler's own code and skip the mapping by reason.
    if (!args.empty() && (args[0] == "__reap" || args[0] == "__update")) return code;
    return app.settleExit(args, code);
  } catch (const std::exception& e) {
    return internalError(app, e.what());
  } catch (const util::Error& e) {
    return internalError(app, e.Message());
  } catch (...) {
    return internalError(app, "unknown exception");
  }
}

}  // namespace brev::cli
