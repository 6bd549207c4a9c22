/*
 * Builds the environment for child processes by dropping the access-token override from the
 * program's own list, so a child does not inherit the token.
 */
#include "cli/core/childenv.h"

#include "platform/platform.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::string_view kTokenOverride = "BREVANE_TOKEN";

}  // namespace

std::vector<std::string> withoutTokenOverride(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& e) {
    // An entry without "=" is compared whole, since find then gives npos and substr keeps
    // everything.
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    return util::EqualFoldASCII(name, kTokenOverride);
  });
  return entries;
}

std::vector<std::string> childEnviron(const App& app) {
  return withoutTokenOverride(app.Environ ? app.Environ() : platform::Environ());
}

}  // namespace brev::cli
