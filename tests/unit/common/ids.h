// Test helper: an ID of the service's shape, the kind's prefix, "_" and 32 copies of one character.
#pragma once

#include <string>
#include <string_view>

namespace brev::testutil {

inline std::string id(std::string_view kind, char c) { return std::string(kind) + "_" + std::string(32, c); }

}  // namespace brev::testutil
