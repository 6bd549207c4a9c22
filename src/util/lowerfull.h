// Full Unicode lower-casing, as addresses are compared: one text to its lower-case form.
#pragma once

#include <string>
#include <string_view>

namespace brev::util {

// Full Unicode lower-casing: the simple mapping, with the unconditional one-to-many mapping of U+0130 (to
// "i" and U+0307) and the final form of a capital sigma that ends a word (after a cased letter, with no
// cased letter after it; case-ignorable characters between are skipped). Bytes that are not valid UTF-8
// are kept as they are.
std::string ToLowerFull(std::string_view s);

}  // namespace brev::util
