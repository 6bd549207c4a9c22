#include "cli/ownerkey.h"

namespace brev::cli {

bool ownerMarked(const App& app, std::string_view agentID) {
  auto store = app.tokenStore();
  return store && store->OwnsTenant(agentID);
}

}  // namespace brev::cli
