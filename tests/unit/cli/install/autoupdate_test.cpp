// The automatic update's trigger, daily claim and notices, in process: a captured starter of the
// detached run and a clock the test moves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cli/cli.h"
#include "selfupdate/state.h"
#include "../testapp.h"

namespace brev::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct AutoUpdate : ::testing::Test {
  fs::path dir;
  std::map<std::string, std::string> env;
  util::Time clock = *util::ParseRFC3339("2026-12-10T08:00:00Z");
  int started = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/brev-autoupdate-XXXXXX";
    dir = ::mkdtemp(tmpl);
    env = {{"BREVANE_CONFIG_DIR", dir.string()}};
  }
  void TearDown() override { fs::remove_all(dir); }

  // One command run; what it wrote on stderr.
  std::string run(std::vector<std::string> args, std::string version = "v1.0.0") {
    testing::Captured c(env);
    c.app.Version = version;
    c.app.Now = [this] { return clock; };
    c.app.StartUpdater = [this](const std::string& cfg) {
      EXPECT_EQ(cfg, dir.string());
      ++started;
      return util::Status{};
    };
    c.app.autoUpdate(args);
    return c.err->data;
  }
};

TEST_F(AutoUpdate, HelpAndLocalCommandsStartNoCheck) {
  std::vector<std::vector<std::string>> quiet = {
      {},         {"--help"},     {"-h"},          {"help"},           {"version"},   {"skill"},
      {"update"}, {"upgrade"},    {"__update", "/x"}, {"__reap"},      {"get", "x", "--help"},
      {"get", "x", "-h"}, {"list", "--h"}, {"list", "-help"},
  };
  for (const auto& args : quiet) run(args);
  EXPECT_EQ(started, 0);
  run({"run", "x", "--", "tool", "--help"});  // the help flag belongs to the child
  EXPECT_EQ(started, 1);
}

TEST_F(AutoUpdate, OneClaimADayAndAClockSetBackClaimsAgain) {
  run({"list"});
  run({"list"});
  EXPECT_EQ(started, 1);
  clock = clock.Add(24h - 1s);
  run({"list"});
  EXPECT_EQ(started, 1);
  clock = clock.Add(1s);
  run({"list"});
  EXPECT_EQ(started, 2);
  // A check recorded 5 minutes in the future (the clock was set back) is claimed at once.
  ASSERT_TRUE(selfupdate::EditState(dir.string(), [&](selfupdate::State& s) {
                s.LastCheck = clock.Add(5min);
                return true;
              }).has_value());
  run({"list"});
  EXPECT_EQ(started, 3);
  auto state = selfupdate::ReadState(dir.string());
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->LastCheck.Equal(clock));
}

TEST_F(AutoUpdate, OffSwitchesAndUnsupportedBuildsStartNothing) {
  run({"list"}, "dev");
  EXPECT_EQ(started, 0);
  env["BREVANE_NO_AUTO_UPDATE"] = "yes";
  run({"list"});
  EXPECT_EQ(started, 0);
  env["BREVANE_NO_AUTO_UPDATE"] = "0";
  ASSERT_TRUE(selfupdate::SetDisabled(dir.string(), true).has_value());
  run({"list"});
  EXPECT_EQ(started, 0);
  ASSERT_TRUE(selfupdate::SetDisabled(dir.string(), false).has_value());
  run({"list"});
  EXPECT_EQ(started, 1);
}

TEST_F(AutoUpdate, AHeldStateLockMeansNotDue) {
  auto held = filelock::TryAcquire((dir / "update" / "state.lock").string());
  ASSERT_TRUE(held.has_value());
  run({"list"});
  EXPECT_EQ(started, 0);
}

TEST_F(AutoUpdate, NoticesWaitWhileACommandAsksForJSON) {
  ASSERT_TRUE(selfupdate::LeaveNotice(dir.string(), "brev: updated v1.0.0 \u2192 v1.1.0").has_value());
  for (std::vector<std::string> args : {std::vector<std::string>{"list", "--json"}, {"list", "-json=true"},
                                        {"list", "---json"}, {"list", "--json", "--json=false"}}) {
    EXPECT_EQ(run(args), "");
  }
  EXPECT_EQ(run({"list", "--json=false"}), "brev: updated v1.0.0 \u2192 v1.1.0\n");
  EXPECT_EQ(run({"list"}), "");
  ASSERT_TRUE(selfupdate::LeaveNotice(dir.string(), "brev: again").has_value());
  EXPECT_EQ(run({"run", "x", "--", "tool", "--json"}), "brev: again\n");
}

}  // namespace
}  // namespace brev::cli
