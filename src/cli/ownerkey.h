// The owner tests of an Agent that owns its Tenant. The config dir carries the owner mark (the file
// "owner", whose trimmed content is the pinned Agent id) when this machine registered its own Tenant.
#pragma once

#include <string_view>

#include "cli/app.h"

namespace brev::cli {

// Whether the config dir marks the given Agent as its Tenant's owner. No request is made; a store that
// cannot be opened, or a mark that cannot be read, answers false.
bool ownerMarked(const App& app, std::string_view agentID);

}  // namespace brev::cli
