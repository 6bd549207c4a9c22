/*
 * Pins the table of supported language tags: its size, its ends, exact lookup, and two texts
 * listing it in table order.
 */
#include "languages/languages.h"

#include <gtest/gtest.h>

using namespace brev::languages;

TEST(Languages, TableAndTexts) {
  ASSERT_EQ(Supported().size(), 32u);
  EXPECT_EQ(Supported().front(), "en");
  EXPECT_EQ(Supported().back(), "ru");
  EXPECT_TRUE(IsSupported("pt-BR"));
  EXPECT_TRUE(IsSupported("zh-Hant"));
  // Lookup is exact: another case, a bare base tag or a trailing space does not match.
  for (const char* no : {"pt-br", "pt", "EN", "", "en "}) EXPECT_FALSE(IsSupported(no)) << no;
  EXPECT_EQ(OneOf(),
            "en, de, fr, es, it, nl, pl, pt-BR, sv, da, nb, fi, cs, sk, hu, ro, hr, el, tr, uk, ca, pt-PT, ja, ko, "
            "zh-Hans, zh-Hant, id, vi, ar, he, bg or ru");
  EXPECT_EQ(Usage(),
            "en|de|fr|es|it|nl|pl|pt-BR|sv|da|nb|fi|cs|sk|hu|ro|hr|el|tr|uk|ca|pt-PT|ja|ko|zh-Hans|zh-Hant|id|vi|ar|"
            "he|bg|ru");
}
