#include "cli/read/reap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../common/tempdir.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

const util::Time kReapNow = *util::ParseRFC3339("2026-03-01T10:00:00Z");

}  // namespace

TEST(ReaperPause, UntilTheNextExpiryAtMostAMinute) {
  struct Case {
    std::optional<util::Time> next;
    util::Duration want;
  } cases[] = {
      {kReapNow.Add(seconds(10)), seconds(10)},
      {kReapNow.Add(minutes(5)), seconds(60)},
      {kReapNow.Add(seconds(60)), seconds(60)},
      {kReapNow, util::Duration::zero()},
      {kReapNow.Add(-seconds(3)), util::Duration::zero()},
      {std::nullopt, seconds(60)},  // the pass failed
  };
  for (const Case& c : cases) EXPECT_EQ(reaperPause(c.next, kReapNow), c.want);
}

TEST(ArmReaper, StartsOneReaperPerLease) {
  testutil::TempDir t;
  cli::testing::Captured c;
  c.app.Now = [] { return kReapNow; };
  std::vector<std::pair<std::string, std::string>> started;
  c.app.StartReaper = [&](const std::string& dir, const std::string& token) -> util::Status {
    started.emplace_back(dir, token);
    return {};
  };
  ASSERT_TRUE(armReaper(c.app, t / "d"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, t / "d");
  EXPECT_EQ(testutil::ReadFile(t / "d/reaper-v2.lock"), started[0].second + "\n");
  // A live reaper holds the lease: nobody else is started, and that is no failure.
  ASSERT_TRUE(armReaper(c.app, t / "d"));
  EXPECT_EQ(started.size(), 1u);
}

TEST(ArmReaper, AReaperThatCannotStartGivesTheLeaseBack) {
  testutil::TempDir t;
  cli::testing::Captured c;
  c.app.Now = [] { return kReapNow; };
  c.app.StartReaper = [](const std::string&, const std::string&) -> util::Status {
    return util::Fail(std::string("fork: resource temporarily unavailable"));
  };
  auto st = armReaper(c.app, t / "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fork: resource temporarily unavailable");
  EXPECT_FALSE(testutil::Exists(t / "d/reaper-v2.lock"));
}
