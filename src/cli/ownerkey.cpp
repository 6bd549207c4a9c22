#include "cli/ownerkey.h"

namespace brev::cli {

bool ownerMarked(const App& app, std::string_view agentID) {
  auto store = app.tokenStore();
  return store && store->OwnsTenant(agentID);
}

bool totpOwnerMark(const App& app, agentIdentity& who) {
  who = agentIdentity{};
  auto store = app.tokenStore();
  if (!store) return false;
  auto agent = store->PinnedAgent();
  if (!agent || !store->OwnsTenant(*agent)) return false;
  auto tenant = store->PinnedTenant();
  if (!tenant) return false;
  who.tenantID = std::move(*tenant);
  who.agentID = std::move(*agent);
  return true;
}

int attachOwnerKey(App&, const output&, client::Client&, agentIdentity&) { return 0; }

ownership ownsTenantNow(App&, const output&, client::Client&, std::string_view, std::string_view) { return {}; }

}  // namespace brev::cli
