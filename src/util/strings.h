// Small text helpers with the program's rules for white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brev::util {

// Whether r is white space: the ASCII blanks \t \n \v \f \r and space, U+0085, U+00A0 and the Unicode
// space separators (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// s with the ASCII letters A to Z in lower case; every other byte as it is.
std::string ToLowerASCII(std::string_view s);
// Each code point lower-cased by its simple (one-to-one) Unicode mapping; bytes that are not valid UTF-8
// are kept as they are.
std::string ToLowerSimple(std::string_view s);
// The same with the simple upper-case mapping.
std::string ToUpperSimple(std::string_view s);
// The parts with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Whether a and b are equal once their ASCII letters are in lower case (names, header fields, host names).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The word as it can stand in a suggested command line (single-quoted when it must be).
std::string ShellWord(std::string_view word);

}  // namespace brev::util
