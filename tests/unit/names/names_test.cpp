#include "names/names.h"

#include <gtest/gtest.h>

using brev::names::edge;
using brev::names::Normalize;

TEST(Normalize, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Mail\tAccount\n", "Mail Account"},
      {"a\t\xe2\x80\xaa\tb", "a b"},                  // a dropped bidi control does not end the run
      {"\xe2\x80\x8bMail\xc2\xa0", "Mail"},           // edge characters trimmed at the ends
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},             // and kept inside
      {"a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},
      {"e\xcc\x81", "\xc3\xa9"},                      // combining accent composes
      {"\xc3\xa9", "\xc3\xa9"},
      {"\t\xe2\x80\x8b \xef\xbb\xbf\n", ""},           // nothing but edges and controls
      {"a\xe2\x80\xa8\xe2\x80\xa9" "b", "a b"},         // line and paragraph separators fold
      {"a\xc2\x85\x01" "b", "a b"},                    // C1 and C0 controls fold into one space
      {"x\xf3\xa0\x80\x81y\xe2\x81\xa6z", "xyz"},      // tag and isolate characters vanish
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},              // invalid UTF-8 becomes U+FFFD
      {"\xe2\x84\xab", "\xc3\x85"},                    // ANGSTROM SIGN -> A WITH RING (NFC singleton)
      {"\xef\xac\x81", "\xef\xac\x81"},                // ligature fi stays (NFC, not NFKC)
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},    // Hangul jamo compose
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

TEST(Normalize, EdgeSet) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0xAD, 0x1680, 0x180E, 0x2000, 0x200D, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x2060, 0x3000, 0xFEFF}) {
    EXPECT_TRUE(edge(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x21, 0x200E, 0x2061, 0xFFFD, 0x41}) {
    EXPECT_FALSE(edge(c)) << std::hex << static_cast<unsigned>(c);
  }
}
