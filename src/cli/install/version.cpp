// `brev version`: the build stamps of this executable. The install of a release runs the new executable
// with "version --json" to see that it is the release it claims to be.
#include <nlohmann/json.hpp>

#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "util/build_stamp.h"

namespace brev::cli {

namespace {

constexpr std::string_view kVersionUsage = R"(usage: brev version [--json]

Prints what this executable is: its version, the short commit it was built from and its build date.
A pure local query (no config, no token, no network), which makes it the check that an install
worked.

An unstamped build reports the version "dev"; a release reports v<major>.<minor>.<patch>, the exact
text the release publishes.

--json emits {"version":"…","commit":"…","date":"…"}.

Exit codes: 0 ok, 2 usage.)";

}  // namespace

std::string buildCommit() { return util::kBuildCommit; }
std::string buildDate() { return util::kBuildDate; }

int cmdVersion(App& app, const Args& args) {
  bool json = false;
  FlagSet fs("version");
  fs.Bool("json", &json);
  parsedArgs parsed = parseCommandFlags(app, fs, kVersionUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, json};
  if (!parsed->empty()) return out.usageError(util::Sprintf("version: unexpected argument %q", (*parsed)[0]));
  // Always the stamps of this executable, whatever running version the App names.
  if (json) {
    return out.emitJSON(nlohmann::ordered_json{{"version", buildVersion()}, {"commit", buildCommit()}, {"date", buildDate()}});
  }
  return out.emit(util::Sprintf("version: %s\ncommit:  %s\nbuilt:   %s\n", buildVersion(), buildCommit(), buildDate()));
}

}  // namespace brev::cli
