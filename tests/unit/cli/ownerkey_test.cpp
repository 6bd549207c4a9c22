#include "cli/ownerkey.h"

#include <gtest/gtest.h>

#include "../common/tempdir.h"
#include "testapp.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;

TEST(OwnerMarked, TheMarkMustNameThisAgent) {
  testutil::TempDir dir;
  const std::string agent = "agt_" + std::string(32, 'a');
  Captured c(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", dir.path}});
  EXPECT_FALSE(ownerMarked(c.app, agent));  // no mark
  testutil::WriteFile(dir / "owner", agent + "\n");
  EXPECT_TRUE(ownerMarked(c.app, agent));
  EXPECT_FALSE(ownerMarked(c.app, "agt_" + std::string(32, 'b')));
  EXPECT_FALSE(ownerMarked(c.app, ""));
  Captured relative(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", "relative/dir"}});  // a store that cannot be opened
  EXPECT_FALSE(ownerMarked(relative.app, agent));
}
