/*
 * Cleans names and classifies characters. Normalize works on decoded characters, then re-encodes
 * them for utf8proc to compose. Trimming follows folding, so a space made from a control character
 * at either end goes too.
 */
#include "names/names.h"

#include <utf8proc.h>

#include <cstdlib>
#include <vector>

#include "util/utf8.h"

namespace brev::names {

namespace {

bool dropped(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || (c >= 0xE0000 && c <= 0xE007F);
}

bool folded(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

// Besides white space this covers invisible characters such as the soft hyphen and zero-width
// joiner, which Normalize keeps inside a name.
bool edge(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0xAD || c == 0x1680 ||
         c == 0x180E || (c >= 0x2000 && c <= 0x200D) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

std::string Normalize(std::string_view name) {
  std::vector<char32_t> chars;
  chars.reserve(name.size());
  bool inRun = false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto [r, w] = util::DecodeRune(name.substr(i));
    i += w;
    if (dropped(r)) continue;  // leaves a run of folded characters unbroken
    if (folded(r)) {
      // Only the first of a run adds a space. An ordinary space isn't part of the run, so a, tab,
      // newline, space, b keeps two spaces.
      if (!inRun) chars.push_back(U' ');
      inRun = true;
      continue;
    }
    inRun = false;
    chars.push_back(r);
  }
  std::size_t begin = 0, end = chars.size();
  while (begin < end && edge(chars[begin])) ++begin;
  while (end > begin && edge(chars[end - 1])) --end;

  std::string trimmed;
  trimmed.reserve(end - begin);
  for (std::size_t k = begin; k < end; ++k) util::AppendRune(trimmed, chars[k]);
  if (trimmed.empty()) return trimmed;

  // utf8proc_NFC reads up to a terminating NUL; a NUL within the name has already been folded to a
  // space, so it can't cut the text short. The result is malloc'ed and must be freed here.
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.c_str()));
  if (nfc == nullptr) return trimmed;  // only on allocation failure: the text is valid UTF-8 by now
  std::string out(reinterpret_cast<const char*>(nfc));
  std::free(nfc);
  return out;
}

bool LetterDigitOrMark(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

}  // namespace brev::names
