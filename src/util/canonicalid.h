// Canonical ids: the kind, "_", then exactly 32 characters each in a-z or 2-7 (the lower-case, unpadded
// RFC 4648 base32 of 20 bytes), for example "tgt_" followed by 32 such characters.
#pragma once

#include <string_view>

namespace brev::util {

// Whether id is a canonical id of the given kind.
bool CanonicalID(std::string_view id, std::string_view kind);

}  // namespace brev::util
