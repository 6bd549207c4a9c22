// Fields and logins: the names --field accepts, keeping one asked field of an opened Method, reading the
// service's answer that a login holds several Methods, and merging those Methods back into one login.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/retrievalrecords.h"
#include "cli/core/output.h"
#include "cli/read/methodgroup.h"
#include "cli/vault/decrypt.h"
#include "util/error.h"

namespace brev::cli {

// Keeps only the asked field of the opened table; a missing one is a payload failure. With no field asked,
// every field stays, and an answer without any field is a payload failure: there is nothing to hand over.
std::optional<decryptFailure> keepField(const api::Retrieval& retrieval, openedTable& opened, std::string_view field);

// Reads a refusal of a retrieval that named neither field nor method as a login holding several Methods:
// one group per Method in the service's order, or nothing when it is not that.
std::optional<std::vector<methodGroup>> wholeLogin(const util::Error& err, std::string_view target,
                                                   std::string_view login, std::string_view method,
                                                   std::string_view field, bool staged);

// The Methods of one login as one: the first record with every Method's fields, or the field type (as
// the command line names it) found in two of them.
struct mergedLogin {
  api::Retrieval retrieval;
  openedTable opened;
  std::string twice;  // empty when no field type turned up twice
};
mergedLogin mergeLogin(std::vector<groupResult>& results);

// Ends the command: the login holds the field twice (ambiguous, exit 2).
int sameFieldTwice(const output& out, std::string_view target, std::string_view login, std::string_view field);

}  // namespace brev::cli
