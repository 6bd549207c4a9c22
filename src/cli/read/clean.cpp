// brev clean, and the sweep of expired handed-over files that the frame runs before other commands.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "configdir/configdir.h"
#include "delivery/delivery.h"
#include "util/format.h"

namespace brev::cli {

namespace {

constexpr std::string_view kUsage =
    R"(usage: brev clean [--json]

Deletes every delivery brev still tracks, now, expired or not: the files get handed over (those kept with
--ttl 0 included), --out files, and run's key files and GnuPG homes. Files in the deliveries directory that
brev does not track are left alone. Purely local: nothing is asked of the service, no connection needed.

Prints each removed path on its own line and "removed N deliveries" on stderr; with --json one object
{"removed":[...]}.

Flags:
  --json  emit one JSON object on stdout

Examples:
  brev clean
  brev clean --json

Exit codes: 0 done (an empty or missing deliveries directory included), 1 unexpected (a delivery could not
be deleted; what was deleted is still printed), 2 usage.)";

}  // namespace

util::Status sweepHandedOverFiles(const App& app, const std::string& configDir) {
  // The outcome goes back to the caller as a Status; nothing is printed here.
  const std::string dir = delivery::Dir(configDir);
  // Most runs have nothing handed over: they pay one failed look, and no clock read.
  if (!configdir::Door{configDir}.Exists("deliveries")) return {};
  auto r = delivery::Sweep(dir, app.now(), app.getenv("PATH"));
  if (r.error) return util::Fail(*r.error);
  return {};
}

// Refuses positional arguments before the config dir is looked up, so a mistyped call deletes
// nothing.
int cmdClean(App& app, const Args& args) {
  bool json = false;
  FlagSet fs("clean");
  fs.Bool("json", &json);
  parsedArgs parsed = parseCommandFlags(app, fs, kUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, json};
  if (!parsed->empty()) return out.usageError("clean: no arguments expected");
  auto configDir = app.configDir();
  if (!configDir) return out.fail(configDir.error());

  // A failure does not discard the result: r holds the removed paths next to the error, and both
  // are reported below.
  delivery::Removal r = delivery::Clean(delivery::Dir(*configDir), app.now(), app.getenv("PATH"));
  // Sorting makes the output independent of the order of removal.
  std::sort(r.removed.begin(), r.removed.end());
  if (json) {
    // An empty result is written as an empty array, so readers find the same shape in both cases.
    if (int code = out.emitJSON(nlohmann::json{{"removed", r.removed.empty() ? nlohmann::json::array()
                                                                             : nlohmann::json(r.removed)}})) {
      return code;
    }
  } else {
    // Paths go to stdout and the count to stderr, so a pipe receives paths alone. One removal
    // gives one line and "removed 1 delivery"; none gives no stdout and "removed 0 deliveries".
    std::string lines;
    for (const std::string& p : r.removed) lines += p + "\n";
    if (!lines.empty()) {
      if (int code = out.emit(lines)) return code;
    }
    (void)app.Stderr->Write(util::Sprintf("removed %d %s\n", r.removed.size(),
                                          r.removed.size() == 1 ? "delivery" : "deliveries"));
  }
  // Comes last so that the paths already removed are printed before the command ends with the
  // error.
  if (r.error) return out.diagnose("error", util::Sprintf("clean: %v", *r.error), "");
  return 0;
}

}  // namespace brev::cli
