// run's hand-over to its child: the checks of what was opened, the variables, files and GnuPG home the
// child gets, the strings its output mask hides, and the child itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/retrievalrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/read/runpgp.h"
#include "cli/read/withgroup.h"
#include "util/secret.h"

namespace brev::cli {

// The environment name of a field: the env_name of its secret_meta entry, trimmed; empty when there is
// none.
std::string envNameOf(const api::Retrieval& retrieval, std::string_view fieldType);

// What run hands over once every Credential of the call is opened.
struct runDelivery {
  util::SecretString startToken;    // the access token when the client was opened
  util::SecretString currentToken;  // and after the calls (a successor may have been adopted)
  std::vector<util::SecretString> heldTokens;  // every other token brev holds: --token's, BREVANE_TOKEN
  std::string configDir;            // the deliveries directory is its "deliveries"
  std::optional<gpgTools> gpg;      // found already when a group named --field pgp-key
  const std::vector<groupResult>* results = nullptr;
  std::string program;               // the child's program, as found on PATH
  std::vector<std::string> command;  // the child's command words
};

// Checks the opened fields (one pgp-key at most, every field with a name run accepts, no two Methods for
// one variable), writes the files, starts the reaper, runs the child and withdraws the files after it.
// The child's exit code, or the exit code of a refusal (the child never started then).
int runDeliver(App& app, const output& out, runDelivery run);

}  // namespace brev::cli
