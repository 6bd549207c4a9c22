// brev rotate stage|promote|discard <name>: the two-step change of one field, addressed by the Credential's
// name (and, where needed, its login and field) instead of a Secret id. The name is resolved to exactly one
// Secret here; the rotation routines of the id-level secret command do the write.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/core/output.h"
#include "client/client.h"

namespace brev::cli {

// The field words rotate accepts, in order: password, api-key, ssh-key, pgp-key, file. A one-time code is
// not rotated in two steps ("file" stands for the Secret type config-file).
std::span<const std::string_view> rotateFieldWords();

// The one Secret the name, login and field words mean: name and login in Normalize form, field as typed
// (empty for none). The Secret id, or the exit code of an ending already reported (a refused lookup, a
// malformed answer, no or several logins, no or several fields).
std::expected<std::string, int> resolveOneField(const output& out, client::Client& c, std::string_view command,
                                                std::string_view name, std::string_view login,
                                                std::string_view field);

}  // namespace brev::cli
