// The owner-machine command `target` (create and delete by id) and the address matchers of a Credential,
// which `save` normalises the same way for its --address values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "cli/writeflags.h"
#include "util/error.h"

namespace brev::cli {

// The most address matchers one Credential carries.
inline constexpr std::size_t kMaxMatchers = 16;

// The values of a repeatable flag, in the order given.
struct matcherList {
  std::vector<std::string> values;

  // Appends one value; never refuses.
  util::Status Set(std::string_view value);
  // The values joined with ",".
  std::string String() const;
};

struct normalizedMatchers {
  std::vector<std::string> matchers;  // normalised, lower-cased, distinct, sorted by bytes
  std::string refusal;                // empty when the list is accepted
  bool tooMany = false;               // refused for holding more than kMaxMatchers values
};

// Each value in Normalize form, then fully lower-cased; an empty result or one met before refuses the whole
// list ("each --matcher must be a distinct host, host:port or *.wildcard"), as do more than 16 ("at most 16
// --matcher values"). The result is sorted by bytes; no value gives an empty list. Nothing else about a
// matcher's form is checked.
normalizedMatchers normalizeMatchers(const std::vector<std::string>& values);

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
