// The Agent's organizing window: the span in which it may sort Credentials into Groups.
#pragma once

#include <optional>

#include "api/agentrecords.h"
#include "cli/core/app.h"
#include "util/timeutil.h"

namespace brev::cli {

// The end of the Agent's organizing window while it is open (set and later than the App's now); none
// otherwise.
std::optional<util::Time> organizingUntil(const App& app, const api::Agent& agent);

}  // namespace brev::cli
