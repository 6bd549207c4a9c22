#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>
#include <sstream>
#include <string>

#include "names/names.h"
#include "util/utf8.h"

using brev::names::EqualFold;
using brev::names::SimpleFold;

namespace {

// Unicode's own table, from Debian's unicode-data package (scripts/install-deps.sh installs it).
constexpr const char* kCaseFolding = "/usr/share/unicode/CaseFolding.txt";

std::string utf8(char32_t c) {
  std::string s;
  brev::util::AppendRune(s, c);
  return s;
}

}  // namespace

// Every simple folding row (C and S) of the reference maps as it says, and the full-only (F) and Turkic
// (T) rows leave their character alone unless a simple row exists for it.
TEST(SimpleFold, AgreesWithUnicodeCaseFolding) {
  std::ifstream in(kCaseFolding);
  ASSERT_TRUE(in) << kCaseFolding << " is missing: install the unicode-data package";
  std::string line;
  int simpleRows = 0;
  std::set<unsigned long> simple;
  std::vector<unsigned long> others;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.empty()) continue;
    std::istringstream row(line);
    std::string code, status, mapping;
    std::getline(row, code, ';');
    std::getline(row, status, ';');
    std::getline(row, mapping, ';');
    status.erase(0, status.find_first_not_of(' '));
    unsigned long from = std::stoul(code, nullptr, 16);
    if (status == "C" || status == "S") {
      ++simpleRows;
      simple.insert(from);
      EXPECT_EQ(static_cast<unsigned long>(SimpleFold(static_cast<char32_t>(from))), std::stoul(mapping, nullptr, 16))
          << code;
    } else {
      others.push_back(from);
    }
  }
  EXPECT_GT(simpleRows, 1400);
  for (unsigned long c : others) {
    if (simple.contains(c)) continue;
    EXPECT_EQ(static_cast<unsigned long>(SimpleFold(static_cast<char32_t>(c))), c) << std::hex << c;
  }
}

TEST(EqualFold, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Work", "WORK", true},
      {"work", "works", false},
      {"", "", true},
      {"\xe2\x84\xaa", "k", true},             // KELVIN SIGN folds to k
      {"\xcf\x82", "\xce\xa3", true},          // final sigma and capital sigma fold to sigma
      {"\xe1\xba\x9e", "\xc3\x9f", true},      // capital sharp s folds simply to sharp s
      {"\xc3\x9f", "ss", false},               // but never to "ss" (that is full folding)
      {"\xc4\xb0", "i", false},                // dotted capital I has only a Turkic folding
      {"\xe1\xbe\x88", "\xe1\xbe\x80", true},  // Greek with prosgegrammeni (an S row)
      {"a\xff", "A\xff", true},                // an invalid byte compares as U+FFFD on both sides
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " | " << c.b;
  EXPECT_TRUE(EqualFold(utf8(0x10570), utf8(0x10597)));  // Vithkuqi, new in Unicode 14
}
