/*
 * Compares texts regardless of letter case. EqualFold decodes both one character at a time and
 * looks up differing ones through SimpleFold, a binary search in the included table.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "names/names.h"
#include "util/utf8.h"

namespace brev::names {

namespace {

struct foldPair {
  std::uint32_t from, to;
};

constexpr foldPair kFolds[] = {
#include "names/casefold_table.inc"
};

// The binary search needs ascending from values; an unsorted table stops the build.
static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                             [](const foldPair& a, const foldPair& b) { return a.from < b.from; }));

}  // namespace

char32_t SimpleFold(char32_t c) {
  if (c < 0x41) return c;
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), static_cast<std::uint32_t>(c),
                             [](const foldPair& p, std::uint32_t v) { return p.from < v; });
  if (it != std::end(kFolds) && it->from == c) return static_cast<char32_t>(it->to);
  return c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, wa] = util::DecodeRune(a.substr(i));
    auto [rb, wb] = util::DecodeRune(b.substr(j));
    // Each text advances by its own width, since matching characters can differ in length: the
    // Kelvin sign takes three bytes, k one.
    i += wa;
    j += wb;
    if (ra != rb && SimpleFold(ra) != SimpleFold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace brev::names
