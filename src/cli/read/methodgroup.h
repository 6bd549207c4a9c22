// The Credentials of one get or run call, as named on the command line and as opened.
#pragma once

#include <string>

#include "api/retrievalrecords.h"
#include "cli/vault/decrypt.h"

namespace brev::cli {

// One Credential named in a get or run call: its name (or address), login, method type, field and
// whether only a staged value is wanted.
struct methodGroup {
  std::string target;    // as typed
  std::string identity;  // the login; empty for none
  std::string method;    // set only for the Methods of a whole login
  std::string field;     // as the command line names it; empty for all
  bool staged = false;
};

// One Credential of a call, handed over and opened.
struct groupResult {
  methodGroup group;
  api::Retrieval retrieval;
  openedTable opened;
};

}  // namespace brev::cli
