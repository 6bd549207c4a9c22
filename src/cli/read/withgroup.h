// Several Credentials in one call: get and run name up to ten (the positional name and one after each
// --with, each with its own --login, --field and --staged), and hand them over all together or not at all.
// This reads the groups out of the arguments, checks them, and gets every Credential of the call: each is
// asked for with one shared run group id, Grant Requests are filed where needed, the Retrieval Approvals of
// the call are waited for together (one progress line, one read of each every 5 seconds), every answer is
// opened, and the opened Credentials come back in the order named. The same driver serves the whole-login
// road, where the groups are the Methods of one login.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/retrievalrecords.h"
#include "cli/agent/approval.h"
#include "cli/core/app.h"
#include "cli/core/askoptions.h"
#include "cli/core/output.h"
#include "cli/read/deliver.h"
#include "cli/read/methodgroup.h"
#include "client/client.h"
#include "client/records.h"

namespace brev::cli {

struct agentWriter;

// At most this many Credentials in one call (an Agent may have as many Asks open).
inline constexpr std::size_t kMaxGroups = 10;

// Whether an argument before the first "--" is the --with flag (any number of leading "-", with or
// without "=value").
bool hasWithFlag(std::span<const std::string> args);

struct splitArgs {
  std::vector<std::string> plain;    // what the command's own flag set parses
  std::vector<methodGroup> groups;   // the first group (its target still empty), then one per --with
  std::string refusal;               // non-empty: the caller prefixes "<verb>: " and ends as a usage error
};
// Takes --with, and the --login, --field and --staged that belong to each group, out of the arguments.
splitArgs splitGroups(std::span<const std::string> args);

struct boundGroups {
  std::vector<methodGroup> groups;
  std::string refusal;  // a usage refusal, already prefixed with the verb
};
// The Credentials of a call: without --with groups one of the name, login, field and staged; with them the
// first takes the name, --ask is refused, and the groups are checked.
boundGroups bindGroups(std::string_view verb, std::vector<methodGroup> groups, std::string_view askText,
                       const std::string& name, const std::string& login, const std::string& field, bool staged);
// The checks of a call's groups: how many, each field, none twice, at most one pgp-key field.
std::string checkGroups(std::string_view verb, const std::vector<methodGroup>& groups);

// A fresh run group id ("rg_" and 32 characters of lower-case base32 of 20 random bytes). The random
// source aborts the program rather than fail.
std::string newRunGroupID();

// What a caller asks dispenseGroups for.
struct groupCall {
  std::vector<methodGroup> groups;  // in the order named
  std::int64_t minValidity = 0;     // seconds a one-time code must still be valid; 0 sends none
  bool noWait = false;
  // Run's check of each Credential before an owner read reveals anything of it (field types as the
  // retrieval names them); may be empty. A value goes on; otherwise the command has ended.
  std::function<step<>(const api::Retrieval&, const std::vector<std::string>&)> ownerCheck;
  askOptions ask;
  std::string verb;  // "get" or "run"
};

// Gets every Credential of the call, opened with the writer's identity (whose signing pin the answers'
// links may advance), in the order of the groups. All or none: any ending of one Credential ends the
// command (with 0 after a --no-wait report) and nothing is returned.
step<std::vector<groupResult>> dispenseGroups(App& app, const output& out, client::Client& c, agentWriter& writer,
                                             const std::string& runGroupID, const groupCall& call);

// The dispense call of one Credential's retrieval (the options as given, target and login from the loop's
// access). A first call that the service answers with a login of several Methods, when neither a field
// nor a method was asked for, keeps one group per Method in `methods` and ends with errSeveralMethods.
dispenseCall retrievalOrWholeLogin(approvalLoop& loop, client::RetrieveOptions options,
                                   std::optional<api::Retrieval>& result,
                                   std::optional<std::vector<methodGroup>>& methods);

// Refuses two Methods of the call whose fields would go into one environment variable (names compared
// without regard to case): a value when there is no collision, else the command has ended (usage, 2).
step<> checkEnvNameCollision(const output& out, const std::vector<groupResult>& results);

}  // namespace brev::cli
