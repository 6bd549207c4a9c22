// What a child process of the program inherits: the environment every child starts from (run's child, the
// gpg import of a temporary GnuPG home, the detached updater), the program's own environment without the
// access-token override.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/core/app.h"
#include "util/secret.h"

namespace brev::cli {

// The environment a child inherits, as NAME=value entries: App::Environ when set, else the process
// environment, without any entry named BREVANE_TOKEN in any letter case (the name is the text before the
// first "="); the other entries keep their order.
std::vector<std::string> childEnviron(const App& app);
// The same filter over a given list.
std::vector<std::string> withoutTokenOverride(std::vector<std::string> entries);

}  // namespace brev::cli
