// The owner tests of an Agent that owns its Tenant. The config dir carries the owner mark (the file
// "owner", whose trimmed content is the pinned Agent id) when this machine registered its own Tenant.
#pragma once

#include <string_view>

#include "cli/agentidentity.h"
#include "cli/app.h"
#include "cli/output.h"
#include "client/client.h"

namespace brev::cli {

// Whether the config dir marks the given Agent as its Tenant's owner. No request is made; a store that
// cannot be opened, or a mark that cannot be read, answers false.
bool ownerMarked(const App& app, std::string_view agentID);

// Owner mode opens the Tenant key of an owner-marked Agent for a sealing write and hangs it on the
// identity; 0 means go on (with or without a key). Owner mode is not part of this build yet: this stand-in
// attaches nothing and asks nothing, so an owner-marked Agent writes as an ordinary Agent.
int attachOwnerKey(App& app, const output& out, client::Client& c, agentIdentity& who);

struct ownership {
  bool owns = false;
  int code = 0;  // not 0: the command ends with it
};
// Whether the service confirms that this Agent still owns its Tenant (deletes). Stand-in until owner mode:
// not the owner, without a request.
ownership ownsTenantNow(App& app, const output& out, client::Client& c, std::string_view tenantID,
                        std::string_view agentID);

}  // namespace brev::cli
