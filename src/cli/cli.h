#pragma once

#include <string>
#include <vector>

#include "cli/core/app.h"

namespace brev::cli {

// Runs one command line (the arguments after the program name) and returns the process exit code.
int Run(App& app, const std::vector<std::string>& args);

}  // namespace brev::cli
