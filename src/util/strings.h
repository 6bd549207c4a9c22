// Small text helpers with the program's rules for white space.
#pragma once

#include <string_view>

namespace brev::util {

// Whether r is white space: the ASCII blanks \t \n \v \f \r and space, U+0085, U+00A0 and the Unicode
// space separators (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace brev::util
