#include "util/utf8.h"

#include <gtest/gtest.h>

namespace brev::util {
namespace {

TEST(UTF16Units, CountsCharactersAboveTheBMPTwiceAndEachBadByteOnce) {
  struct Case {
    std::string_view text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"Acme", 4},
      {"\xc3\xa4rzte", 5},                // ä: two bytes, one unit
      {"\xe0\xa4\xa8\xe0\xa4\xae", 2},    // Devanagari: three bytes each, one unit each
      {"\xf0\x9d\x90\x80" "a", 3},        // U+1D400 is a surrogate pair
      {"a\xff\xfe" "b", 4},               // each invalid byte is one U+FFFD
      {"\xf0\x9d\x90", 3},                // a cut-off sequence: three invalid bytes
  };
  for (const Case& c : cases) EXPECT_EQ(UTF16Units(c.text), c.units) << c.text;
}

TEST(HoldsUnprintable, FindsControlsSeparatorsAndBadBytesAnywhere) {
  struct Case {
    std::string_view text;
    bool holds;
  };
  const Case cases[] = {
      {"", false},
      {"GitHub (me)", false},
      {"\xc3\xa4rzte \xe2\x80\x94 caf\xc3\xa9", false},  // letters and a dash beyond ASCII print
      {"a\tb", true},
      {"a\nerror: fake", true},
      {"\x1b]0;title\x07", true},
      {"x\x1b[2J", true},
      {"del\x7f", true},
      {"c1 \xc2\x9b", true},          // U+009B, the one-character CSI
      {"line\xe2\x80\xa8sep", true},  // U+2028
      {"bad \xff byte", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsUnprintable(c.text), c.holds) << c.text;
}

}  // namespace
}  // namespace brev::util
