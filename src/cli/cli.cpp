#include "cli/cli.h"

namespace brev::cli {

namespace {

constexpr std::string_view kUsage =
    "brev — the command-line client of brevane, a credentials vault for AI agents\n"
    "\n"
    "usage: brev <command> [flags] [args]\n";

}  // namespace

int Run(App& app, const std::vector<std::string>& args) {
  app.endReason.clear();
  app.childExited = false;
  if (!args.empty() && (args[0] == "help" || args[0] == "-h" || args[0] == "--help")) {
    return app.Stdout->Write(kUsage) ? 0 : 1;
  }
  (void)app.Stderr->Write(kUsage);
  return 2;
}

}  // namespace brev::cli
