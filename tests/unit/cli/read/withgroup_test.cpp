/*
 * Checks how a command line naming several Credentials is cut into groups and how those groups are
 * vetted. splitGroups gives the arguments before the first --with to group 0 and opens a further
 * group at each --with; what belongs to no group goes to plain in its original order. An empty
 * refusal means the split succeeded, so the tests look at that before indexing groups. checkGroups
 * follows the same convention with the text it returns.
 */
#include <gtest/gtest.h>

#include "cli/read/withgroup.h"
#include "util/canonicalid.h"

using namespace brev::cli;

using Strings = std::vector<std::string>;

TEST(SplitGroups, EachGroupTakesTheFlagsThatFollowIt) {
  // --json stands among the flags of b yet ends up in plain, and three dashes work as well as two.
  // From "--" on, everything is left alone, so the last --with opens no fourth group.
  splitArgs s = splitGroups(Strings{"a", "--login", "me", "--with", "b", "--login", "ops", "--field=totp", "--json",
                                    "--with=c", "---staged", "--reason", "why", "--", "--with", "x"});
  ASSERT_EQ(s.refusal, "");
  ASSERT_EQ(s.groups.size(), 3u);
  EXPECT_EQ(s.groups[0].identity, "me");
  EXPECT_EQ(s.groups[1].target, "b");
  EXPECT_EQ(s.groups[1].identity, "ops");
  EXPECT_EQ(s.groups[1].field, "totp");
  EXPECT_FALSE(s.groups[1].staged);
  EXPECT_EQ(s.groups[2].target, "c");
  EXPECT_TRUE(s.groups[2].staged);
  EXPECT_EQ(s.plain, (Strings{"a", "--json", "--reason", "why", "--", "--with", "x"}));
}

TEST(SplitGroups, StagedNeverTakesTheNextArgument) {
  splitArgs s = splitGroups(Strings{"a", "--with", "b", "--staged", "false"});
  ASSERT_EQ(s.refusal, "");
  // Only the = form can switch the flag off; the separate "false" stays an ordinary argument.
  EXPECT_TRUE(s.groups[1].staged);
  EXPECT_EQ(s.plain, (Strings{"a", "false"}));
  EXPECT_FALSE(splitGroups(Strings{"a", "--with", "b", "--staged=False"}).groups[1].staged);
}

TEST(SplitGroups, Refusals) {
  struct Case {
    Strings args;
    std::string refusal;
  } cases[] = {
      {{"a", "--with"}, "--with needs a <name> after it"},
      {{"a", "--with", "--json"}, "--with needs a <name> after it"},
      {{"a", "--with= \t"}, "--with needs a <name> after it"},
      {{"a", "--with", "b", "--field"}, "--field needs a value"},
      {{"a", "--with", "b", "--staged=no"}, "--staged=no is not a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(splitGroups(c.args).refusal, c.refusal) << c.args.back();
}

TEST(HasWithFlag, OnlyBeforeTheChildCommand) {
  EXPECT_TRUE(hasWithFlag(Strings{"a", "-with=b"}));
  EXPECT_TRUE(hasWithFlag(Strings{"a", "---with", "b"}));
  EXPECT_FALSE(hasWithFlag(Strings{"a", "--without"}));
  EXPECT_FALSE(hasWithFlag(Strings{"a", "--", "--with", "b"}));
}

TEST(CheckGroups, NamesAreComparedTrimmedAndWithoutCase) {
  std::vector<methodGroup> twice{{"Mail", "", "", "", false}, {" mail ", "", "", "", false}};
  // The message quotes the second spelling untrimmed, hence the doubled spaces.
  EXPECT_EQ(checkGroups("run", twice), "run:  mail  is named twice: name each Credential once per call");
  twice[1].field = "totp";
  EXPECT_EQ(checkGroups("run", twice), "");
}

TEST(RunGroupID, IsACanonicalIdOfKindRg) {
  std::string a = newRunGroupID(), b = newRunGroupID();
  EXPECT_TRUE(brev::util::CanonicalID(a, "rg")) << a;
  EXPECT_NE(a, b);
}
