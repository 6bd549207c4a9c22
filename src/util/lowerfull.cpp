/*
 * Lower-cases in two passes: the text is first decoded into runes, then each is mapped and
 * appended to the result. Decoding everything first lets the sigma rule look both ways from its
 * position. Simple mappings and character categories come from utf8proc.
 */
#include "util/lowerfull.h"

#include <utf8proc.h>

#include <vector>

#include "util/utf8.h"

namespace brev::util {

namespace {

bool cased(char32_t r) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

bool caseIgnorable(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return r == '\'' || r == '.' || r == ':' || r == 0x00B7 || r == 0x2019 || r == 0x2027;
  }
}

// Whether the capital sigma at index i of the runes ends a word.
bool finalSigma(const std::vector<char32_t>& runes, std::size_t i) {
  // The nearest character that is not case-ignorable decides on each side. In "ΟΣ." the sigma has
  // a cased letter before it and only a full stop after, so it is final; a lone sigma is not.
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (caseIgnorable(runes[j])) continue;
    before = cased(runes[j]);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < runes.size(); ++j) {
    if (caseIgnorable(runes[j])) continue;
    return !cased(runes[j]);
  }
  return true;
}

}  // namespace

std::string ToLowerFull(std::string_view s) {
  constexpr char32_t kInvalid = 0xFFFFFFFF;  // a byte that is not UTF-8, kept in raw below
  std::vector<char32_t> runes;
  // Holds one byte per rune, so both vectors share an index; the byte is used only for invalid
  // input.
  std::vector<char> raw;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // The length tells a bad byte from a genuine U+FFFD, which takes three bytes in UTF-8.
    bool bad = r == kRuneError && n == 1;
    runes.push_back(bad ? kInvalid : r);
    raw.push_back(s.front());
    s.remove_prefix(n);
  }
  std::string out;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    char32_t r = runes[i];
    if (r == kInvalid) {
      out.push_back(raw[i]);
    } else if (r == 0x0130) {
      AppendRune(out, 'i');
      AppendRune(out, 0x0307);
    } else if (r == 0x03A3) {
      AppendRune(out, finalSigma(runes, i) ? 0x03C2 : 0x03C3);
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
  }
  return out;
}

}  // namespace brev::util
