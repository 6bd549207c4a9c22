// The owner-machine command `target`: Credentials created and deleted by id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/writeflags.h"
#include "cli/core/flags.h"
#include "cli/vault/matchers.h"
#include "util/error.h"

namespace brev::cli {

// What target create is asked to make.
struct targetRequest {
  std::string name;      // the Credential's name, normalised
  std::string login;     // the first login's name, normalised
  std::string methodType;  // the first field's method type, as given
  std::string envName;   // normalised, not yet checked
  std::vector<std::string> matchers;
};

struct targetRequestResult {
  targetRequest request;
  std::string refusal;  // empty when accepted
};

// The flags of target create that describe the new Credential.
struct targetFlags {
  std::string name;
  std::string identity;
  std::string typ;
  std::string env;
  matcherList matchers;

  // The request, or the first refusal: a positional argument, the writer flags' refusals for a sealing
  // write, names that are not valid graph names, a --type outside the six method types, the matchers.
  targetRequestResult request(const std::vector<std::string>& positionals, std::string_view command,
                                     const writerFlags& writer) const;
};

// Registers --name, --identity, --type, --env-name and the repeatable --matcher, in this order. The
// returned record is written by the flag set, so it must stay where it is while the set parses.
void addTargetFlags(FlagSet& fs, targetFlags& f);

int cmdTargetCreate(App& app, const std::vector<std::string>& args);

}  // namespace brev::cli
