/*
 * Makes GPG homes through delivery::GPGHome and checks what Sweep, Clean, Withdraw and ReapDue do
 * with them, using a shell script in place of gpgconf so that no real agent is needed. The script
 * appends its arguments and environment to gpgconf.log; the log shows how it was run, and its
 * absence shows that it was not. A home and its record are tied by a token that stands in the
 * record and in a marker file inside the home. Tests that break this tie, or the trust in the
 * recorded program, expect the home and its record to stay. Cases that give files away run only as
 * root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "helpers.h"

using namespace brev;
using namespace brev::deliverytest;
using delivery::Record;

namespace {

// Serves both as the homes' default expiry and as the time passed to the sweeps, so the tests also
// fix the boundary: a delivery that expires exactly now is due.
const util::Time kNow = At("2026-03-01T10:00:00Z");

// A gpgconf that records how it was run (its arguments, then its environment) and does `extra`.
std::string StubGpgconf(const testutil::TempDir& t, const std::string& extra = "") {
  ::mkdir((t / "bin").c_str(), 0700);
  std::string path = t / "bin/gpgconf";
  // /proc/$$/environ holds the environment the shell was started with, its entries separated by
  // NUL bytes, which tr turns into lines; an empty one adds nothing to the log. tr is named by its
  // full path because the script may be run without PATH. `extra` comes last, so the run is logged
  // even when `extra` never returns.
  testutil::WriteFile(path, "#!/bin/sh\necho \"$*\" >> " + (t / "gpgconf.log") + "\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ >> " +
                                (t / "gpgconf.log") + "\n" + extra + "\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

// The delivery as GPGHome returned it and its record as read back from disk. Tests change `rec` in
// memory; the change counts only once PutRecord has written it.
struct Home {
  delivery::Delivery d;
  Record rec;
};

Home MakeHome(const std::string& dir, const std::string& gpgconf, std::optional<util::Time> expiry = kNow) {
  auto d = delivery::GPGHome(dir, gpgconf, expiry);
  // Throws because gtest's ASSERT macros can be used only in functions that return void.
  if (!d) throw std::runtime_error(d.error().Message());
  return {*d, *delivery::ReadRecord(d->MetaPath)};
}

}  // namespace

TEST(GPGHome, MakesAPrivateHomeWithMarkerAndRecord) {
  testutil::TempDir t;
  ::mkdir((t / "real").c_str(), 0700);
  // The home is asked for through a link, which separates two paths: the home's own is resolved to
  // "real", while the record's keeps "via" as the caller gave it.
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "via").c_str()), 0);
  std::string gpgconf = StubGpgconf(t);
  auto h = MakeHome(t / "via/deliveries", gpgconf);
  // The home's path is resolved through links.
  EXPECT_EQ(h.d.FilePath.rfind(t / "real/deliveries/brev-gpg-", 0), 0u) << h.d.FilePath;
  EXPECT_EQ(testutil::ModeOf(h.d.FilePath), 0700);
  EXPECT_EQ(h.rec.Kind, "gpg-home");
  EXPECT_EQ(h.rec.Token.size(), 32u);
  EXPECT_EQ(h.rec.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h.rec.GPGConf, gpgconf);
  EXPECT_EQ(h.rec.Path, h.d.FilePath);
  EXPECT_TRUE(h.rec.FileID.empty());
  EXPECT_EQ(h.d.MetaPath, t / "via/deliveries/gpg-" + h.rec.Token + ".meta.json");
  // The marker is the bare 32 characters of the token without a newline; a later case shows that
  // one newline more is a mismatch.
  EXPECT_EQ(testutil::ReadFile(h.d.FilePath + "/.brev-gpg-delivery"), h.rec.Token);
  EXPECT_EQ(testutil::ModeOf(h.d.FilePath + "/.brev-gpg-delivery"), 0600);

  // The first two are relative; the last two are absolute but end in another name. "gpgconf2"
  // shows that beginning with the right name is not enough.
  for (std::string bad : {"gpgconf", "bin/gpgconf", "/usr/bin/gpg", "/usr/bin/gpgconf2"}) {
    auto refused = delivery::GPGHome(t / "x", bad, kNow);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "gpgconf must be an absolute executable path");
  }
  EXPECT_TRUE(delivery::IsGpgconfPath("/opt/gnupg/bin/gpgconf.exe"));
}

TEST(GPGHome, RemovalStopsTheAgentAndFollowsNoLink) {
  testutil::TempDir t;
  std::string dir = t / "d";
  // The stub plays the agent going away: its socket disappears when gpgconf is run.
  auto h = MakeHome(dir, StubGpgconf(t, "rm -f \"$2/S.gpg-agent\""));
  ::mkdir((t / "outside").c_str(), 0700);
  testutil::WriteFile(t / "outside/keep", "keep");
  std::string home = h.d.FilePath;
  testutil::WriteFile(home + "/pubring.kbx", "keys");
  // A plain file in place of the agent's socket. gpgconf is run as "--homedir <home> --kill
  // gpg-agent", so "$2" in the stub is the home and its rm deletes this file.
  testutil::WriteFile(home + "/S.gpg-agent", "");
  ::mkdir((home + "/private-keys-v1.d").c_str(), 0700);
  testutil::WriteFile(home + "/private-keys-v1.d/k.key", "secret");
  ASSERT_EQ(::symlink((t / "outside").c_str(), (home + "/link").c_str()), 0);
  // Links stand both at the top and one level down, so the removal has to take a link as an entry
  // to delete at every depth it reaches. Followed at either place, it would delete outside/keep.
  ASSERT_EQ(::symlink((t / "outside").c_str(), (home + "/private-keys-v1.d/nested-link").c_str()), 0);

  auto r = delivery::Sweep(dir, kNow);
  EXPECT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.removed, std::vector<std::string>{home});
  EXPECT_FALSE(testutil::Exists(home));
  EXPECT_TRUE(testutil::List(dir).empty());
  EXPECT_EQ(testutil::ReadFile(t / "outside/keep"), "keep");
  // Run once, with these arguments and nothing in its environment.
  EXPECT_EQ(testutil::ReadFile(t / "gpgconf.log"), "--homedir " + home + " --kill gpg-agent\n");
}

// Each case breaks one part of the proof and leaves the others whole, so its message can be traced
// to that part. The spoiler may change the disk, the record in memory, or both.
TEST(GPGHome, FailedProofDeletesNothingAndRunsNothing) {
  struct Case {
    std::string what;
    std::function<void(Home&, const testutil::TempDir&)> spoil;
    std::string message;  // "{gpgconf}" stands for the record's gpgconf
    bool needsRoot = false;  // gives a file away
  } cases[] = {
      {"home is a link to a directory",
       [](Home& h, const testutil::TempDir& t) {
         ::mkdir((t / "elsewhere").c_str(), 0700);
         // The target carries the right token, and the link's name still begins like the home's
         // and stands beside it, so being a link is the only thing wrong.
         testutil::WriteFile(t / "elsewhere/.brev-gpg-delivery", h.rec.Token);
         testutil::WriteFile(t / "elsewhere/data", "data");
         h.rec.Path = h.d.FilePath + "-link";
         ASSERT_EQ(::symlink((t / "elsewhere").c_str(), h.rec.Path.c_str()), 0);
       },
       "refusing to remove a keyring without its owned directory"},
      {"directory not named as a home",
       [](Home& h, const testutil::TempDir& t) {
         ::mkdir((t / "d/mine").c_str(), 0700);
         // Right place and right marker; only the name lacks the "brev-gpg-" that a home's begins
         // with.
         testutil::WriteFile(t / "d/mine/.brev-gpg-delivery", h.rec.Token);
         testutil::WriteFile(t / "d/mine/data", "data");
         h.rec.Path = t / "d/mine";
       },
       "refusing to remove a keyring without its owned directory"},
      {"short token", [](Home& h, const testutil::TempDir&) { h.rec.Token.pop_back(); },
       "refusing to remove a keyring without its owned directory"},
      {"marker missing", [](Home& h, const testutil::TempDir&) { ::unlink((h.d.FilePath + "/.brev-gpg-delivery").c_str()); },
       "keyring ownership marker missing"},
      {"marker is a link",
       [](Home& h, const testutil::TempDir& t) {
         std::string m = h.d.FilePath + "/.brev-gpg-delivery";
         // The copy holds the right token, so a check that read through the link would be
         // satisfied.
         testutil::WriteFile(t / "token-copy", h.rec.Token);
         ::unlink(m.c_str());
         ASSERT_EQ(::symlink((t / "token-copy").c_str(), m.c_str()), 0);
       },
       "keyring ownership marker missing"},
      {"marker of another token",
       [](Home& h, const testutil::TempDir&) {
         // As long as a real token and made of hex digits, so the content has to be compared, not
         // just its shape.
         testutil::WriteFile(h.d.FilePath + "/.brev-gpg-delivery", std::string(32, '0'));
       },
       "keyring ownership marker mismatch"},
      {"marker with a newline",
       [](Home& h, const testutil::TempDir&) { testutil::WriteFile(h.d.FilePath + "/.brev-gpg-delivery", h.rec.Token + "\n"); },
       "keyring ownership marker mismatch"},
      {"relative gpgconf", [](Home& h, const testutil::TempDir&) { h.rec.GPGConf = "bin/gpgconf"; },
       "keyring has no absolute gpgconf path; its Delivery stays tracked"},
      {"another program", [](Home& h, const testutil::TempDir& t) { h.rec.GPGConf = t / "bin/gpg"; },
       "keyring has no absolute gpgconf path; its Delivery stays tracked"},
      {"home outside the deliveries directory",
       [](Home& h, const testutil::TempDir& t) {
         ::mkdir((t / "elsewhere").c_str(), 0700);
         // Right name and right marker, but the parent is not the deliveries directory that is
         // being cleaned.
         h.rec.Path = t / "elsewhere/brev-gpg-0123";
         ::mkdir(h.rec.Path.c_str(), 0700);
         testutil::WriteFile(h.rec.Path + "/.brev-gpg-delivery", h.rec.Token);
         testutil::WriteFile(h.rec.Path + "/data", "data");
       },
       "refusing to remove a keyring without its owned directory"},
      {"home of another user",
       [](Home& h, const testutil::TempDir&) { ASSERT_EQ(::chown(h.d.FilePath.c_str(), 65534, static_cast<gid_t>(-1)), 0); },
       "refusing to remove a keyring without its owned directory", true},
      {"marker of another user",
       [](Home& h, const testutil::TempDir&) {
         ASSERT_EQ(::chown((h.d.FilePath + "/.brev-gpg-delivery").c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       "keyring ownership marker missing", true},
      {"gpgconf others may change", [](Home& h, const testutil::TempDir&) { ::chmod(h.rec.GPGConf.c_str(), 0777); },
       "keyring's gpgconf {gpgconf} is not a program of root's or yours that only its owner may change, and none is "
       "on PATH; its Delivery stays tracked"},
      {"gpgconf is a link",
       [](Home& h, const testutil::TempDir& t) {
         ::mkdir((t / "via").c_str(), 0700);
         // The link leads to the very stub that passes in other tests, so it is refused for being
         // a link and not for what it runs.
         ASSERT_EQ(::symlink(h.rec.GPGConf.c_str(), (t / "via/gpgconf").c_str()), 0);
         h.rec.GPGConf = t / "via/gpgconf";
       },
       "keyring's gpgconf {gpgconf} is not a program of root's or yours that only its owner may change, and none is "
       "on PATH; its Delivery stays tracked"},
      {"gpgconf of another user",
       [](Home& h, const testutil::TempDir&) { ASSERT_EQ(::chown(h.rec.GPGConf.c_str(), 65534, static_cast<gid_t>(-1)), 0); },
       "keyring's gpgconf {gpgconf} is not a program of root's or yours that only its owner may change, and none is "
       "on PATH; its Delivery stays tracked",
       true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    testutil::TempDir t;
    std::string dir = t / "d";
    Home h = MakeHome(dir, StubGpgconf(t));
    // Looked for after the clean to show that nothing was deleted. Cases that point the record at
    // another directory put their own "data" there.
    testutil::WriteFile(h.d.FilePath + "/data", "data");
    c.spoil(h, t);
    // Written after the spoiler so that its changes to the record reach the disk. The listing is
    // taken after this, so a difference later can only come from Clean.
    PutRecord(h.d.MetaPath, h.rec);
    auto before = testutil::List(dir);

    auto r = delivery::Clean(dir, kNow);
    ASSERT_TRUE(r.error) << c.what;
    std::string message = c.message;
    // Filled in only now because two cases change the record's gpgconf or its path while spoiling;
    // 9 is the length of "{gpgconf}".
    if (auto at = message.find("{gpgconf}"); at != std::string::npos) message.replace(at, 9, h.rec.GPGConf);
    EXPECT_EQ(r.error->Message(), message) << c.what;
    EXPECT_TRUE(r.removed.empty()) << c.what;
    EXPECT_EQ(testutil::List(dir), before) << c.what << ": the record is back under its own name";
    // Clean must leave the record as it was, spoiled parts included, so that the delivery stays
    // tracked.
    EXPECT_TRUE(delivery::sameRecord(*delivery::ReadRecord(h.d.MetaPath), h.rec)) << c.what;
    EXPECT_EQ(testutil::ReadFile(h.rec.Path + "/data"), "data") << c.what;
    EXPECT_FALSE(testutil::Exists(t / "gpgconf.log")) << c.what << ": gpgconf was run";
  }
}

TEST(GPGHome, HomeAlreadyGoneCountsAsRemoved) {
  testutil::TempDir t;
  std::string dir = t / "d";
  Home h = MakeHome(dir, StubGpgconf(t));
  ::unlink((h.d.FilePath + "/.brev-gpg-delivery").c_str());
  ::rmdir(h.d.FilePath.c_str());
  auto r = delivery::Sweep(dir, kNow);
  EXPECT_FALSE(r.error);
  // With the directory gone there is no agent to stop and no marker to prove, so the record is
  // dropped, the home is reported as removed and gpgconf is not run.
  EXPECT_EQ(r.removed, std::vector<std::string>{h.d.FilePath});
  EXPECT_TRUE(testutil::List(dir).empty());
  EXPECT_FALSE(testutil::Exists(t / "gpgconf.log"));
}

TEST(GPGHome, AgentThatWillNotStopKeepsTheHomeTracked) {
  testutil::TempDir t;
  std::string dir = t / "d";
  // exec puts sleep in the shell's own process, so killing that one process ends it and leaves no
  // sleep behind.
  Home h = MakeHome(dir, StubGpgconf(t, "exec /bin/sleep 600"));
  util::Duration saved = delivery::gpgconfTimeLimit;
  delivery::gpgconfTimeLimit = std::chrono::milliseconds(200);
  auto r = delivery::Sweep(dir, kNow);
  // The limit is a global that other tests share. It is restored before the first ASSERT, which
  // could leave the test early.
  delivery::gpgconfTimeLimit = saved;
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "stopping keyring's gpg-agent: did not end within 200ms: killed");
  EXPECT_TRUE(testutil::Exists(h.d.MetaPath));
  // The marker has to survive a failed stop: without it a later sweep could no longer prove that
  // the home is its own.
  EXPECT_EQ(testutil::ReadFile(h.d.FilePath + "/.brev-gpg-delivery"), h.rec.Token);
}

TEST(GPGHome, MissingGpgconfKeepsTheHomeTracked) {
  testutil::TempDir t;
  std::string dir = t / "d";
  // Making a home checks only the form of the path; that nothing stands there comes out when the
  // agent has to be stopped.
  Home h = MakeHome(dir, t / "nowhere/gpgconf");
  auto r = delivery::Sweep(dir, kNow);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "keyring's gpgconf " + (t / "nowhere/gpgconf") +
                                    " is not a program of root's or yours that only its owner may change, and none "
                                    "is on PATH; its Delivery stays tracked");
  EXPECT_TRUE(testutil::Exists(h.d.MetaPath)) << "a missing gpgconf is not a home already gone";
  EXPECT_TRUE(testutil::Exists(h.d.FilePath));
}

TEST(GPGHome, WithdrawRemovesItsHomeAndUnknownKindsStay) {
  testutil::TempDir t;
  std::string dir = t / "d";
  // Made without an expiry: Withdraw finds its delivery by the two paths and the creation time.
  Home h = MakeHome(dir, StubGpgconf(t), std::nullopt);
  EXPECT_TRUE(delivery::Withdraw(h.d.FilePath, h.d.MetaPath, h.d.CreatedAt));
  EXPECT_TRUE(testutil::List(dir).empty());

  Record odd = PlainRecord(t / "x", kNow);
  // A kind the sweep has no way to remove, so both the record and the file it names must stay,
  // although its time has come.
  odd.Kind = "socket";
  PutRecord(dir + "/odd.meta.json", odd);
  testutil::WriteFile(t / "x", "x");
  auto r = delivery::Sweep(dir, kNow);
  ASSERT_TRUE(r.error);
  // The record's own text is not repeated: it names the record instead.
  EXPECT_EQ(r.error->Message(), "the delivery record " + dir + "/odd.meta.json names a kind of delivery brev does not "
                                "know \u2014 delete it by hand");
  EXPECT_TRUE(testutil::Exists(dir + "/odd.meta.json"));
  EXPECT_TRUE(testutil::Exists(t / "x"));
}

// The agent is stopped by the gpgconf that PATH finds, as when the home was made; a record's own, which
// anyone who could write the record could have chosen, runs only as a trusted program and only without PATH.
TEST(GPGHome, TheGpgconfOnPathStopsTheAgentRatherThanTheRecords) {
  testutil::TempDir t;
  std::string dir = t / "d";
  Home h = MakeHome(dir, StubGpgconf(t));
  ::mkdir((t / "hostile").c_str(), 0700);
  testutil::WriteFile(t / "hostile/gpgconf", "#!/bin/sh\ntouch " + (t / "hostile-ran") + "\n");
  ::chmod((t / "hostile/gpgconf").c_str(), 0777);
  // Absolute and rightly named, so it passes the check on the path's form; what speaks against it
  // is the 0777 that lets anyone change it.
  h.rec.GPGConf = t / "hostile/gpgconf";
  PutRecord(h.d.MetaPath, h.rec);

  // The reaper has no PATH: the untrusted program is not run, and the home stays tracked.
  EXPECT_FALSE(delivery::ReapDue(dir, kNow).value());
  EXPECT_TRUE(testutil::Exists(h.d.MetaPath));
  EXPECT_TRUE(testutil::Exists(h.d.FilePath));

  // The relative entry comes first and must be passed over without ending the search; the second
  // entry leads to the stub. The record still names the other program, whose run would leave
  // "hostile-ran" behind.
  auto r = delivery::Clean(dir, kNow, "relative/bin:" + (t / "bin"));
  EXPECT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.removed, std::vector<std::string>{h.d.FilePath});
  EXPECT_EQ(testutil::ReadFile(t / "gpgconf.log"), "--homedir " + h.d.FilePath + " --kill gpg-agent\n");
  EXPECT_FALSE(testutil::Exists(t / "hostile-ran"));
}
