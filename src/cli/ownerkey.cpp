/*
 * Answers whether an Agent is marked as owner from the local token store; a store that cannot be
 * opened means no.
 */
#include "cli/ownerkey.h"

namespace brev::cli {

bool ownerMarked(const App& app, std::string_view agentID) {
  auto store = app.tokenStore();
  return store && store->OwnsTenant(agentID);
}

int attachOwnerKey(App&, const output&, client::Client&, agentIdentity&) { return 0; }

ownership ownsTenantNow(App&, const output&, client::Client&, std::string_view, std::string_view) { return {}; }

}  // namespace brev::cli
