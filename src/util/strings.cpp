/*
 * Works on UTF-8 text held as bytes. Trimming and the Unicode case mappings decode one character
 * at a time and step by its length; the other helpers go byte by byte. Text results are new
 * strings, except that TrimSpace returns a view into its argument, whose storage must outlive it.
 */
#include "util/strings.h"

#include <utf8proc.h>

#include "util/utf8.h"

namespace brev::util {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = DecodeRune(s.substr(start));
    // The decoded character must reach exactly to the end, so that stray continuation bytes stop
    // the trimming. For "a" followed by E3 80 80, start moves from 3 to 1, U+3000 decodes with
    // length 3, and 4 - 1 = 3 lets it go.
    if (n != s.size() - start || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

namespace {

// Each code point of s mapped by fn; bytes that are not valid UTF-8 kept as they are.
std::string mapRunes(std::string_view s, utf8proc_int32_t (*fn)(utf8proc_int32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Length 1 alone would also match ASCII, so a bad byte needs both tests.
    if (r == kRuneError && n == 1) {
      out.push_back(s.front());  // not UTF-8: kept as it is
    } else {
      AppendRune(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(r))));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string ToLowerSimple(std::string_view s) { return mapRunes(s, utf8proc_tolower); }
std::string ToUpperSimple(std::string_view s) { return mapRunes(s, utf8proc_toupper); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding keeps the byte count, so unequal sizes settle it, and b[i] stays in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string ShellWord(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._@%+=:,/-").find(c) != std::string_view::npos;
  };
  // An empty word must be quoted, or it would vanish from the command line.
  bool ok = !word.empty();
  for (char c : word) ok = ok && plain(c);
  if (ok) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a backslashed one
      // added and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace brev::util
