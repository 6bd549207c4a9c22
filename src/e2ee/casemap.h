// Full Unicode upper-case mapping of one character: the simple mapping, or several characters where
// Unicode's special casing says so (U+00DF becomes "SS").
#pragma once

#include <array>
#include <cstddef>

namespace brev::e2ee {

// Writes the mapping of r to out and returns how many characters it has (1 to 3).
std::size_t fullUpper(char32_t r, std::array<char32_t, 3>& out);

}  // namespace brev::e2ee
