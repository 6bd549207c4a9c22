#include "cli/vault/graphnames.h"

#include <gtest/gtest.h>

#include <string>

using namespace brev;
using namespace brev::cli;

namespace {

util::RawJSON rawJSON(std::string_view s) { return util::RawJSON{util::SecretString(s)}; }

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

TEST(ValidGraphName, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"GitHub", true},
      {repeat("\xc3\xa9", 200), true},            // 200 characters of the Basic Multilingual Plane
      {repeat("a", 201), false},
      {repeat("\xf0\x9f\x94\x91", 100), true},     // 100 keys above U+FFFF: 200 code units
      {repeat("\xf0\x9f\x94\x91", 101), false},    // 202 code units
      {"", false},
      {" GitHub", false},
      {"GitHub ", false},
      {"Git\tHub", false},                         // a control character
      {"e\xcc\x81", false},                        // not in NFC
      {"\xc3\xa9", true},
      {"a\xe2\x80\xae" "b", false},                   // a bidi control
      {"a\xff", false},                            // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(validGraphName(c.name), c.want) << c.name;
}

TEST(SameName, ComparesNormalFormsUnderSimpleFolding) {
  EXPECT_TRUE(sameName("Team A", "team a"));
  EXPECT_TRUE(sameName("  Team\tA ", "TEAM A"));      // both normalised first
  EXPECT_TRUE(sameName("Caf\xc3\xa9", "CAFE\xcc\x81"));  // NFC, then folded
  EXPECT_TRUE(sameName("\xce\xa3\xcf\x82", "\xcf\x83\xcf\x83"));
  EXPECT_FALSE(sameName("Stra\xc3\x9f" "e", "STRASSE"));  // simple folding keeps sharp s one character
  EXPECT_FALSE(sameName("Team A", "Team B"));
}

TEST(GraphString, Table) {
  struct Case {
    std::string raw;
    bool nullAllowed;
    std::string text;
    bool ok;
  } cases[] = {
      {"null", true, "", true},
      {"null", false, "", false},
      {"", true, "", false},
      {"\"A\\u00e9\\n\"", false, "A\xc3\xa9\n", true},
      {"5", true, "", false},
      {"{}", true, "", false},
      {"\"broken", true, "", false},
  };
  for (const auto& c : cases) {
    auto [text, ok] = graphString(rawJSON(c.raw), c.nullAllowed);
    EXPECT_EQ(ok, c.ok) << c.raw;
    EXPECT_EQ(text, c.text) << c.raw;
  }
}

TEST(ValidGraphEnv, Table) {
  struct Case {
    std::string raw;
    bool want;
  } cases[] = {
      {"null", true},
      {"\"\"", false},
      {"\"_1\"", true},
      {"\"A1\"", true},
      {"\"" + repeat("a", 128) + "\"", true},
      {"\"1A\"", false},
      {"\"" + repeat("a", 129) + "\"", false},
      {"\"API-KEY\"", false},
      {"\"\xc3\xa9t\xc3\xa9\"", false},
      {"7", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validGraphEnv(rawJSON(c.raw)), c.want) << c.raw;
}

TEST(MethodTypeUsage, ListsEveryTypeInTableOrder) {
  EXPECT_EQ(methodTypeUsage(), "--type must be password, password+totp, api-key, ssh-key, pgp-key, or config-file");
}
