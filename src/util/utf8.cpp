/*
 * Decodes UTF-8 by hand. HoldsUnprintable, ValidUTF8 and UTF16Units walk a string through
 * DecodeRune and move on by the width it returns. A bad sequence has width 1, so the walk resumes
 * at the very next byte. U+FFFD with width 1 marks bad input, while a genuine U+FFFD has width 3.
 */
#include "util/utf8.h"

namespace brev::util {

bool Unprintable(char32_t r, std::size_t width) {
  return r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 ||
         (r == kRuneError && width <= 1);
}

bool HoldsUnprintable(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    if (Unprintable(r, width)) return true;
    s.remove_prefix(width == 0 ? 1 : width);
  }
  return false;
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, so they fall through to the error.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need + 1) return {kRuneError, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 80 gives r = 0, below min 0x800: overlong. ED A0 80 gives 0xD800, a surrogate.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

std::size_t UTF16Units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    i += w;
    units += r > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace brev::util
