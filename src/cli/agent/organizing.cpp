/*
 * Tells whether an organizing window is open; an end equal to now counts as closed.
 */
#include "cli/agent/organizing.h"

#include "api/agentrecords.h"

namespace brev::cli {

std::optional<util::Time> organizingUntil(const App& app, const api::Agent& agent) {
  if (!agent.OrganizingUntil || !agent.OrganizingUntil->After(app.now())) return std::nullopt;
  return agent.OrganizingUntil;
}

}  // namespace brev::cli
