/*
 * Checks white-space trimming, which knows Unicode, and case folding, which touches ASCII letters
 * only.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

using namespace brev::util;

TEST(Strings, TrimSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u2000\u200ax\u2028\u2029\u202f\u205f\u1680\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},      // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, ASCIICaseFolding) {
  EXPECT_EQ(ToLowerASCII("Content-TYPE \u00c4Z"), "content-type \u00c4z");
  EXPECT_TRUE(EqualFoldASCII("LocalHost", "localhost"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("localhost", "localhost."));
  // '[' and '{' differ by 0x20, just as 'A' and 'a' do, so folding by flipping that bit without a
  // letter check would fail here. The second bytes of ä and Ä differ the same way.
  EXPECT_FALSE(EqualFoldASCII("a[", "A{"));  // only letters fold
  EXPECT_FALSE(EqualFoldASCII("\u00e4", "\u00c4"));
}
