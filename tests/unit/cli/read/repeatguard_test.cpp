#include "cli/read/repeatguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../../common/tempdir.h"
#include "../testapp.h"

namespace brev::cli {
namespace {

using namespace std::chrono_literals;

// A captured App whose clock the test moves.
struct Rig {
  testing::Captured cap;
  util::Time clock = util::Time::FromUnixMilli(1'800'000'000'000);
  brev::testutil::TempDir dir;
  Rig() {
    cap.app.Now = [this] { return clock; };
  }
  repeatGuard load(std::string_view agent = "agt_A") { return loadRepeatGuard(cap.app, dir.path, agent); }
  std::string file() const {
    std::ifstream in(dir.path + "/repeat-guard.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void advance(util::Duration d) { clock = clock.Add(d); }
};

methodGroup cred(std::string target, std::string field = "") {
  return methodGroup{.target = std::move(target), .field = std::move(field)};
}

TEST(RepeatGuard, KeyFoldsCaseAndSpacesButNotFieldLoginOrStaged) {
  EXPECT_EQ(repeatKey(cred(" GitHub ")), repeatKey(cred("github")));
  EXPECT_EQ(repeatKey(cred("ÉCOLE")), repeatKey(cred("école")));
  EXPECT_NE(repeatKey(cred("github")), repeatKey(cred("github", "password")));
  EXPECT_NE(repeatKey(cred("github")), repeatKey(methodGroup{.target = "github", .identity = "me"}));
  EXPECT_NE(repeatKey(cred("github")), repeatKey(methodGroup{.target = "github", .staged = true}));
  EXPECT_EQ(repeatKey(methodGroup{.target = "a", .identity = "b", .method = "c", .field = "d", .staged = true}),
            "a\x1f" "b\x1f" "c\x1f" "d\x1ftrue");
}

TEST(RepeatGuard, ShortDurationForms) {
  struct Case {
    util::Duration d;
    const char* want;
  } cases[] = {{-5s, "0s"}, {0s, "0s"}, {45s, "45s"}, {59'600ms, "1m"}, {89s, "1m"},
               {90s, "2m"}, {90min, "1h30m"}, {2h, "2h"}, {59min + 40s, "1h"}};
  for (const auto& c : cases) EXPECT_EQ(shortDuration(c.d), c.want) << c.d.count();
}

TEST(RepeatGuard, AGetWithoutFilesIsRefusedForAMinute) {
  Rig r;
  auto g = r.load();
  g.recordGet({cred("github")}, {std::nullopt});
  r.advance(30s);
  auto refusal = r.load().checkGet({cred("GitHub")});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->verb, "get");
  EXPECT_EQ(refusal->refuse(r.cap.app, output{&r.cap.app}), 2);
  EXPECT_EQ(r.cap.err->data,
            "error: not handed over again: GitHub was handed over by `brev get` 30s ago\n"
            "  use the value from that call's output\n"
            "  for several steps with one hand-over: brev run GitHub -- sh -c '…'\n"
            "  to fetch anyway (rotated, file gone, code expired): add --again\n"
            "reason: already_delivered\n");
  EXPECT_EQ(r.cap.app.endReason, "already_delivered");
  r.advance(31s);
  EXPECT_FALSE(r.load().checkGet({cred("github")}));
}

TEST(RepeatGuard, AGetWhoseCodeEndsSoonerPassesWhenTheCodeEnds) {
  Rig r;
  r.load().recordGet({cred("bank")}, {repeatHandOver{.codeExpiresIn = 20}});
  r.advance(19s);
  EXPECT_TRUE(r.load().checkGet({cred("bank")}));
  r.advance(1s);
  EXPECT_FALSE(r.load().checkGet({cred("bank")}));
}

TEST(RepeatGuard, AFileKeepsTheWindowOpenUntilItGoesOrExpires) {
  Rig r;
  std::string path = r.dir.path + "/key";
  std::ofstream(path) << "k";
  r.load().recordGet({cred("ssh")}, {repeatHandOver{.paths = {path}, .expiresAt = r.clock.Add(10min)}});
  r.advance(5min);
  auto refusal = r.load().checkGet({cred("ssh")});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->paths, std::vector<std::string>{path});
  EXPECT_FALSE(refusal->noExpiry);
  refusal->refuse(r.cap.app, output{&r.cap.app});
  EXPECT_NE(r.cap.err->data.find("its file is still at " + path + " (deleted in 5m); reuse that path"),
            std::string::npos);
  ::unlink(path.c_str());
  EXPECT_FALSE(r.load().checkGet({cred("ssh")}));
}

TEST(RepeatGuard, AFileWithoutExpiryHoldsFifteenMinutes) {
  Rig r;
  std::string path = r.dir.path + "/cfg";
  std::ofstream(path) << "k";
  r.load().recordGet({cred("cfg")}, {repeatHandOver{.paths = {path}}});
  r.advance(14min);
  auto refusal = r.load().checkGet({cred("cfg")});
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->noExpiry);
  refusal->refuse(r.cap.app, output{&r.cap.app});
  EXPECT_NE(r.cap.err->data.find("(no auto-delete: --ttl 0; brev clean removes it)"), std::string::npos);
  r.advance(1min);
  EXPECT_FALSE(r.load().checkGet({cred("cfg")}));
}

TEST(RepeatGuard, ACodeIsRefusedWhileItHasTheAskedValidityLeft) {
  Rig r;
  methodGroup g{.target = "bank", .field = "totp"};
  r.load().recordTotp(25, g);
  auto refusal = r.load().checkTotp(5, g);
  ASSERT_TRUE(refusal);
  refusal->refuse(r.cap.app, output{&r.cap.app});
  EXPECT_NE(r.cap.err->data.find("  the server would hand back the same code; a fresh one in 20s\n"),
            std::string::npos);
  EXPECT_FALSE(r.load().checkTotp(30, g));
  r.advance(19s);
  EXPECT_TRUE(r.load().checkTotp(5, g));
  r.advance(2s);
  EXPECT_FALSE(r.load().checkTotp(5, g));
}

TEST(RepeatGuard, AFourthRunWithinAMinuteIsRefused) {
  Rig r;
  for (int i = 0; i < 3; ++i) {
    r.load().recordRun({cred("db")});
    r.advance(10s);
  }
  r.advance(0s);  // now 30 s after the first
  auto refusal = r.load().checkRun({cred("db")});
  ASSERT_TRUE(refusal);
  refusal->refuse(r.cap.app, output{&r.cap.app});
  EXPECT_NE(r.cap.err->data.find("db was run 3 times within 1m"), std::string::npos);
  EXPECT_NE(r.cap.err->data.find("the next run passes in 30s"), std::string::npos);
  r.advance(30s);
  EXPECT_FALSE(r.load().checkRun({cred("db")}));
}

TEST(RepeatGuard, AnotherAgentsEntriesNeverRefuse) {
  Rig r;
  r.load("agt_other").recordGet({cred("github")}, {std::nullopt});
  EXPECT_FALSE(r.load("agt_A").checkGet({cred("github")}));
  EXPECT_TRUE(r.load("agt_other").checkGet({cred("github")}));
}

TEST(RepeatGuard, TheFileIsACompactArrayWithoutNewlineModeOwnerOnly) {
  Rig r;
  r.cap.app.Now = [] { return *util::ParseRFC3339("2027-01-02T03:04:05.5Z"); };
  r.load().recordGet({cred("github")}, {std::nullopt});
  EXPECT_EQ(r.file(), R"([{"agent":"agt_A","key":"github\u001f\u001f\u001f\u001ffalse","verb":"get",)"
                      R"("at":"2027-01-02T03:04:05.5Z"}])");
  struct stat st {};
  ASSERT_EQ(::stat((r.dir.path + "/repeat-guard.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RepeatGuard, ASaveKeepsWhatAnotherCommandSavedAndPrunesWhatEnded) {
  Rig r;
  auto first = r.load();   // loaded before the other command saved
  r.load().recordGet({cred("one")}, {std::nullopt});
  first.recordGet({cred("two")}, {std::nullopt});
  auto both = r.load();
  EXPECT_TRUE(both.checkGet({cred("one")}));
  EXPECT_TRUE(both.checkGet({cred("two")}));
  r.advance(2min);
  r.load().recordRun({cred("three")});
  EXPECT_EQ(r.load().entries.size(), 1u);
}

TEST(RepeatGuard, ACorruptFileReadsAsEmptyAndIsReplaced) {
  Rig r;
  std::ofstream(r.dir.path + "/repeat-guard.json") << "{not json";
  auto g = r.load();
  EXPECT_TRUE(g.entries.empty());
  g.recordRun({cred("x")});
  EXPECT_EQ(r.load().entries.size(), 1u);
}

TEST(RepeatGuard, TheJSONRefusalCarriesItsKeys) {
  Rig r;
  r.load().recordGet({cred("github")}, {std::nullopt});
  r.advance(10s);
  auto refusal = r.load().checkGet({cred("github")});
  ASSERT_TRUE(refusal);
  refusal->refuse(r.cap.app, output{&r.cap.app, true});
  auto j = nlohmann::json::parse(r.cap.err->data);
  EXPECT_EQ(j["error"], "repeat_refused");
  EXPECT_EQ(j["reason"], "already_delivered");
  EXPECT_EQ(j["credential"], "github");
  EXPECT_EQ(j["retry_after_seconds"], 50);
  EXPECT_FALSE(j.contains("login"));
  EXPECT_FALSE(j.contains("field"));
  EXPECT_FALSE(j.contains("delivery_paths"));
  EXPECT_EQ(r.cap.err->data.back(), '\n');
  EXPECT_EQ(std::count(r.cap.err->data.begin(), r.cap.err->data.end(), '\n'), 1);
}

TEST(RepeatGuard, NoConfigDirReadsAndWritesNothing) {
  Rig r;
  auto g = loadRepeatGuard(r.cap.app, "", "agt_A");
  g.recordRun({cred("x")});
  EXPECT_FALSE(g.checkRun({cred("x")}));
  EXPECT_TRUE(r.cap.err->data.empty());
}

}  // namespace
}  // namespace brev::cli
