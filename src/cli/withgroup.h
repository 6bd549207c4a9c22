// Several Credentials in one call: the Credential each one names.
#pragma once

#include <string>

namespace brev::cli {

// One Credential named in a get or run call: its name (or address), login, method type, field and
// whether only a staged value is wanted.
struct methodGroup {
  std::string target;
  std::string identity;
  std::string method;
  std::string field;
  bool staged = false;
};

}  // namespace brev::cli
