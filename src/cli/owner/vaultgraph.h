// The owner-machine commands `identity` and `auth-method`: logins and fields of the vault graph by their
// canonical ids. create makes a login with its first field, or a field, with the field's initial Secrets;
// update renames a login or sets or clears a field's environment base name; delete removes one by id.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "util/jsonrecord.h"

namespace brev::cli {

// The names of the flags that appeared on a command line (a flag given with its default value counts).
using givenFlags = std::set<std::string, std::less<>>;

// What a create or update of the graph is asked to do.
struct graphRequest {
  std::string noun;  // "identity" or "auth-method"
  bool create = false;
  std::string id;          // the one positional id
  std::string name;        // a login's name in Normalize form; empty for auth-method
  std::string methodType;  // --type as given
  util::RawJSON envName;   // a JSON string, JSON null (clear), or empty (neither flag)
};

struct graphRequestResult {
  graphRequest request;
  std::string refusal;  // empty when accepted
};

// The four graph flags: --name, --type, --env-name, --clear-env-name.
struct graphFlags {
  std::shared_ptr<std::string> name = std::make_shared<std::string>();
  std::shared_ptr<std::string> typ = std::make_shared<std::string>();
  std::shared_ptr<std::string> env = std::make_shared<std::string>();
  std::shared_ptr<bool> clearEnv = std::make_shared<bool>(false);

  // The request, or the first refusal, checked in order: the positional id, the writer flags, the name,
  // the environment name, then for create the method type and for update the flags that apply only to
  // creation and the environment options.
  graphRequestResult request(std::string_view noun, std::string_view verb, const givenFlags& given,
                             const std::vector<std::string>& positionals, const writerFlags& writer) const;
};

graphFlags addGraphFlags(FlagSet& fs);

struct graphOption {
  std::string value;
  std::string refusal;
};
// The login name of an identity (required, normalised, a valid graph name); an auth-method refuses --name.
graphOption graphNameOption(std::string_view noun, std::string_view name, const givenFlags& given);

struct graphEnv {
  util::RawJSON value;
  std::string refusal;
};
// The environment base name: a JSON string from --env-name (normalised, checked), null from
// --clear-env-name, nothing from neither; both together are refused.
graphEnv graphEnvOption(std::string_view envName, const givenFlags& given);

// The names of the flags of fs that appeared on the command line, out of the known ones.
givenFlags givenOf(const FlagSet& fs, std::initializer_list<std::string_view> known);

}  // namespace brev::cli
