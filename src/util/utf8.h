// UTF-8 decoding as the rest of the program reads text: a byte sequence that is not UTF-8 counts as one
// U+FFFD per byte (as Go's utf8.DecodeRuneInString does).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace brev::util {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first character of s and its width in bytes; {kRuneError, 1} for an invalid sequence, {kRuneError, 0}
// for empty input.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values past U+10FFFF) to any text buffer, a
// wiping one included.
template <class Text>
void AppendRune(Text& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Whether a character, as DecodeRune read it with its width, must not reach a terminal bare: a C0 control
// (tab and line breaks among them), DEL, a C1 control, the Unicode line and paragraph separators, and a
// byte that is not UTF-8.
bool Unprintable(char32_t r, std::size_t width);

// Whether s holds an Unprintable character.
bool HoldsUnprintable(std::string_view s);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// The length of s in UTF-16 code units: two for a character above U+FFFF, one for every other character
// and for each byte that is not UTF-8.
std::size_t UTF16Units(std::string_view s);

}  // namespace brev::util
