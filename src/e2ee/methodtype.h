// The fixed table of method types: which Secrets a field of each type holds and which is its material.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brev::e2ee {

using MethodType = std::string;

// The six method types in table order.
std::vector<MethodType> MethodTypes();
// The method type named exactly by text (case-sensitive, nothing trimmed).
std::optional<MethodType> ParseMethodType(std::string_view text);
// A new copy of the Secret types of the method type; empty for an unknown type.
std::vector<std::string> SecretTypes(std::string_view methodType);
// The main material type of the method type; empty for an unknown type.
std::string MaterialType(std::string_view methodType);
// "--type must be password, password+totp, ..., or config-file".
std::string MethodTypeUsage();

}  // namespace brev::e2ee
