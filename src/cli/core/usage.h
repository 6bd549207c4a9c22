// The program's usage texts.
#pragma once

#include <string_view>

namespace brev::cli {

// "usage: brev <command> [flags]", the everyday commands and the exit codes.
std::string_view mainUsage();
// The advanced commands and the further flags of get and run.
std::string_view advancedUsage();

}  // namespace brev::cli
