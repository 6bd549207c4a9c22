// The owner-machine command `secret`: Secrets by their canonical ids. Its verbs add a Secret to a field
// (set), raise the Always-ask mark (flag), rotate a Secret (stage, promote, discard) and delete one. The
// pieces of set that other writes share are in secretwrite.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/recordtypes.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/commands.h"
#include "cli/core/output.h"
#include "client/vaultwrites.h"
#include "client/writeintent.h"
#include "util/error.h"

namespace brev::cli {

int cmdSecretSet(App& app, const Args& args);
int cmdSecretFlag(App& app, const Args& args);

// The usage refusal of secret set's command line, or empty: one canonical field id, one of the six Secret
// types, and the writer flags' refusals for a sealing write.
std::string secretSetRefusal(const std::vector<std::string>& positionals, std::string_view secretType,
                             std::string_view command, writerKind kind, const writerFlags& flags);

}  // namespace brev::cli
