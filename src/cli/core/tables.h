// The vocabulary tables that command handlers look words up in, and the small functions several commands
// share: environment names a child may get, signals passed to a child, the Agent state lines of status and
// the opening of a passphrase file.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "api/agentrecords.h"
#include "cli/core/app.h"
#include "platform/files.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace brev::cli {

// The field types handed over on stdout by get and put into run's environment as values.
const std::set<std::string, std::less<>>& stdoutFields();
// Environment names that run never sets in its child: they change how programs load code or find
// executables (upper case).
const std::set<std::string, std::less<>>& reservedEnvNames();
// Prefixes of such names, in the order they are compared.
std::span<const std::string_view> reservedEnvPrefixes();
// The word of --field → the field type it saves.
const std::map<std::string, std::string, std::less<>>& saveFieldTypes();
// A decided Write Approval state → the code that ends the write.
const std::map<std::string, std::string, std::less<>>& writeDecisionCodes();

// Why run may not set an environment variable of this name; empty when it may.
std::string refusedEnvName(std::string_view name);

// What run does with a signal that reaches it while its child runs. An interrupt from the terminal reaches
// the child by itself (it is in the terminal's foreground process group), so it is not passed on; quit and
// a broken pipe are not passed on either; terminate, hang-up and any other signal are passed to the child,
// which ends by its own rules. A child killed by signal N is reported as exit code 128+N
// (platform::ExitCodeOf). Returns whether the signal was passed on.
bool forwardSignal(int childPid, int signal);

// The local date and time as status shows them: "2006-01-02 15:04".
std::string localDateTime(const util::Time& t);

// The state that status shows: "Active" ("Paused" for a paused Agent), with ", Trusted" and " until <local
// date and time>" for a trusted Agent.
std::string agentState(const api::Agent& agent);
// The Read-only line of status on stdout, when the Agent is Read only.
util::Status printReadOnly(App& app, const api::Agent& agent);

// Opens a --passphrase-file: a regular file only, opened without following a final symbolic link and
// without blocking on a FIFO.
util::Result<platform::UniqueFd> openPassphraseFile(const std::string& path);

}  // namespace brev::cli
