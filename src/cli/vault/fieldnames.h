// The field names of the command line ("password", "totp", "api-key", "ssh-key", "pgp-key", "file") and the
// field types they stand for: "file" is the field type "config-file".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brev::cli {

// The field names of the command line, in order; "file" stands for the field type "config-file".
const std::vector<std::string>& fieldNames();
// The field type a command-line field name stands for ("file" -> "config-file").
std::string fieldTypeOf(std::string_view field);

// Empty when the field is acceptable, else the usage refusal.
std::string checkField(std::string_view verb, std::string_view field);

// How a field type is shown: "file" for "config-file".
std::string fieldNameOrEmpty(std::string_view fieldType);

}  // namespace brev::cli
