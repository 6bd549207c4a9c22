// brev secret flag <secret-id>: raises one Secret's Always-ask mark. Raising it only tightens access, so it
// needs no value, no Agent key, no signing pin and no Write Approval: one request, and its answer checked.
#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/agent/agentclient.h"
#include "cli/core/flags.h"
#include "cli/owner/secret.h"
#include "cli/write/secretwrite.h"
#include "client/errors.h"
#include "client/vaultwrites.h"
#include "util/canonicalid.h"

namespace brev::cli {

namespace {

constexpr std::string_view kSecretFlagUsage =
    "usage: brev secret flag <secret-id> [--json]\n"
    "\n"
    "Require owner approval for dispensing this Secret. Agents cannot clear the flag.\n"
    "No value, key, local Tenant pin, or Retrieval Approval is needed. Writes and\n"
    "staging remain available. This mutation never retries automatically. When\n"
    "its answer is lost (unreachable, exit 3), run the same command again:\n"
    "raising the flag twice ends in the same state.";

// The answer of the flag request: an answer that came back but does not hold, or that names another Secret
// or shows the flag down, may hide a change, so it is uncertain; no answer at all is the service's fault.
int judgeFlagAnswer(const output& out, const util::Result<api::Secret>& answer, std::string_view secretID) {
  if (!answer) {
    if (answer.error().As<client::MalformedResponseError>() != nullptr) return out.ackUncertain("secret flag");
    return out.fail(answer.error());
  }
  if (answer->Id != secretID || !answer->ApprovalRequired) return out.ackUncertain("secret flag");
  return printSecretID(*out.app, out, answer->Id);
}

}  // namespace

int cmdSecretFlag(App& app, const Args& args) {
  serviceFlags f;
  FlagSet fs("secret flag");
  f.define(fs);
  parsedArgs parsed = parseCommandFlags(app, fs, kSecretFlagUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, f.json};
  // The id and the time-out are checked before any token is read.
  if (parsed->size() != 1 || !util::CanonicalID((*parsed)[0], "sec") || f.timeout < 0) {
    return out.usageError("secret flag requires one canonical Secret id and nonnegative timeout");
  }
  auto agent = openAgent(app, out, f);
  if (!agent) return agent.error();
  const agentClient& c = agent->client;
  const std::string& secretID = (*parsed)[0];
  return judgeFlagAnswer(out, client::FlagSecret(*c, api::Context{}, secretID), secretID);
}

}  // namespace brev::cli
