// brev delete <name>: deletes, by name, a whole Credential, one login of it or one field of a login. The
// name is resolved to one vault node here; the delete by id files the write Ask, sends the delete once,
// checks the acknowledgement and reports the restore window.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/core/output.h"
#include "client/graphwrites.h"

namespace brev::cli {

// What one delete asks for, from the command line.
struct deleteRequest {
  std::string name;        // the Credential's name, in Normalize form
  std::string login;       // --login in Normalize form; empty when not given
  std::string field;       // the --field word as typed; empty when not given
  std::string secretType;  // the Secret type of the word ("file" is config-file)
  std::string refusal;     // the first usage refusal of the command line; empty when well formed
};

deleteRequest deleteRequestFrom(const std::vector<std::string>& positionals, std::string_view login,
                                std::string_view field);

// The node a delete by name removes: kind "target", "identity", "auth-method" or "secret", and its id.
struct deleteTarget {
  std::string kind;
  std::string id;
};

// Without login and field the Credential; with a login alone that login; with a field, the field's Secret
// when its field holds another kind of value (a password beside its one-time code), else the whole field.
// The node, or the exit code of an ending already reported (no or several logins, no field, a field held
// twice).
std::expected<deleteTarget, int> resolveDelete(const output& out, const client::Credential& c,
                                               const deleteRequest& request);

}  // namespace brev::cli
