/*
 * Checks where the store keeps the agent token, in the credential store or in a file of the config
 * dir, and which copy a later read returns. Most tests use the fixture's two stores, one backed by
 * the in-memory keyring and one with files only, then look at the returned mode, the keyring
 * entries and the files. Others cover conditional saves, the sweep of leftover temporaries,
 * rotation by many processes at once, and the refusal of planted files. Errors are told apart by
 * sentinel, because a missing token and an unreachable credential store call for different
 * answers.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "../common/tempdir.h"
#include "fixture.h"
#include "tokenstore/internal.h"
#include "tokenstore/store.h"
#include "util/timeutil.h"

using namespace brev;
using namespace brev::testutil;
using namespace brev::tokenstore;
using brev::tokenstore::testing::MemKeyring;

// POSIX leaves this declaration to the program; posix_spawn below hands it to the helpers as their
// environment.
extern char** environ;

namespace {

using TokenStore = brev::tokenstore::testing::StoreFixture;

}  // namespace

TEST(TokenValue, DecodeRules) {
  struct Case {
    std::string text, token;
    std::int64_t gen;
    bool warn;
  };
  // The whole text is trimmed, then cut at its first line feed into token and generation. In "\n5"
  // the trimming takes the line feed, so 5 is the token and the generation is 0. In "abc\n12\n13"
  // the second part is "12\n13", which is no number. An unreadable generation becomes 0 with a
  // warning and never costs the token.
  for (const Case& c : std::vector<Case>{
           {"abc", "abc", 0, false},
           {"abc\n7", "abc", 7, false},
           {"abc\nx", "abc", 0, true},
           {"abc\n-3", "abc", 0, true},
           {"abc\n+4", "abc", 4, false},
           {"abc\n", "abc", 0, false},  // the trimming removes the line feed itself
           {"  abc  \n  12  \n", "abc", 12, false},
           {"\n5", "5", 0, false},
           {"abc\n12\n13", "abc", 0, true},
           {"abc\n99999999999999999999", "abc", 0, true},
           {" \n \n", "", 0, false},
       }) {
    auto d = detail::decodeValue(c.text);
    EXPECT_EQ(d.token, c.token) << c.text;
    EXPECT_EQ(d.generation, c.gen) << c.text;
    EXPECT_EQ(d.warning.has_value(), c.warn) << c.text;
  }
  EXPECT_EQ(detail::encodeValue("abc", 7), "abc\n7");
  EXPECT_EQ(std::string(detail::kUnreadableGeneration),
            "stored agent token carries an unreadable generation — treating it as unknown; the next rotation will "
            "rewrite it");
}

// A save that lands in the keychain also deletes the token file, so no older token stays behind on
// disk.
TEST_F(TokenStore, SaveOnTheKeychainRungRemovesTheFile) {
  file("token", "old\n1");
  auto mode = store.Save("abc", 7);
  ASSERT_TRUE(mode) << mode.error().Message();
  EXPECT_EQ(*mode, "keychain");
  EXPECT_EQ(kr->at("agent-token"), "abc\n7");
  EXPECT_FALSE(Exists(store.FilePath()));
  auto l = store.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Token, "abc");
  EXPECT_EQ(l->Generation, 7);
  EXPECT_EQ(l->Mode, "keychain");
  EXPECT_TRUE(l->Warnings.empty());
}

// An agent key kept in a file sends the token to the file as well, without even trying the
// keychain: sets stays 0. The keychain copy has to go, because Load reads the keychain first and
// would return "older" instead of the new token.
TEST_F(TokenStore, TokenFollowsTheKeyToTheFileRung) {
  kr->entries[{"brevane", "agent-token"}] = "older\n3";
  file("agent-key", "k");
  auto mode = store.Save("abc", 7);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "file");
  EXPECT_EQ(kr->sets, 0);
  EXPECT_EQ(ReadFile(store.FilePath()), "abc\n7");
  EXPECT_FALSE(kr->at("agent-token"));
  EXPECT_TRUE(store.TokenOnFileRung());
}

TEST_F(TokenStore, SaveWithoutCredentialStoreMakesPrivateFiles) {
  auto mode = fileOnly.Save("abc", 0);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "file");
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(fileOnly.FilePath()), 0600);
  // Generation 0 is written out like any other number, not left off.
  EXPECT_EQ(ReadFile(fileOnly.FilePath()), "abc\n0");
  // Nothing but the token and the token lock.
  EXPECT_EQ(List(dir), (std::vector<std::string>{".token.lock", "token"}));
}

TEST_F(TokenStore, UncreatableConfigDir) {
  // A plain file stands where the config dir's parent should be, so the mkdir fails on "file"
  // before "conf" is reached, and the message names that parent. Saving a token and pinning a
  // tenant report it with the same text.
  WriteFile(tmp / "file", "x");
  Store blocked{tmp / "file/conf", nullptr};
  auto mode = blocked.Save("abc", 1);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "creating config dir: mkdir " + tmp / "file" + ": not a directory");
  auto pin = blocked.PinTenant("tnt_" + std::string(32, 'a'));
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().Message(), mode.error().Message());
}

TEST_F(TokenStore, RefusedKeychainWriteFallsBackToTheFile) {
  kr->setFails = "no secret service";
  auto mode = store.Save("abc", 2);
  ASSERT_TRUE(mode) << mode.error().Message();
  EXPECT_EQ(*mode, "file");
  EXPECT_EQ(ReadFile(store.FilePath()), "abc\n2");
  // The delete is attempted even though the write was refused, since an older entry could still be
  // there and would be read before the file.
  EXPECT_GE(kr->deletes, 1);
}

// Reads still work here while writes and deletes fail, so the store can see that the older entry
// remains. Save then has to fail although the new token is on disk, because the next Load would
// return the old one.
TEST_F(TokenStore, KeychainCopyThatWillNotGoIsReported) {
  kr->entries[{"brevane", "agent-token"}] = "older\n3";
  kr->setFails = "refused";
  kr->deleteFails = "access denied";
  auto mode = store.Save("abc", 4);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(),
            "the OS keychain still holds an older access token and would not delete it (access denied) — brev reads "
            "the keychain first, so it would keep presenting that one instead of the one written to " +
                store.FilePath());
  EXPECT_EQ(ReadFile(store.FilePath()), "abc\n4");  // the file was written first
  // An entry that cannot be deleted but no longer reads is no failure.
  kr->entries.clear();
  EXPECT_TRUE(store.Save("abc", 5));
}

TEST_F(TokenStore, LoadFromTheFile) {
  file("token", "  abc  \n  12  \n");
  auto l = fileOnly.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Token, "abc");
  EXPECT_EQ(l->Generation, 12);
  EXPECT_EQ(l->Mode, "file");
  file("token", "abc\nx");
  l = fileOnly.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Generation, 0);
  EXPECT_EQ(l->Warnings, std::vector<std::string>{std::string(detail::kUnreadableGeneration)});
  // Only whitespace counts as no token, just like a missing file.
  file("token", " \n\t ");
  l = fileOnly.Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrNoToken));
  EXPECT_EQ(l.error().Message(), "no access token stored");
}

// Once the keychain has an entry, that entry decides: a blank one gives "no token" and does not
// fall through to the token in the file.
TEST_F(TokenStore, KeychainEntryIsReadFirstEvenWhenBlank) {
  file("token", "fromfile\n1");
  kr->entries[{"brevane", "agent-token"}] = " \n \n";
  auto l = store.Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrNoToken));
  kr->entries[{"brevane", "agent-token"}] = "\n5";
  l = store.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Token, "5");
  EXPECT_EQ(l->Generation, 0);
  EXPECT_EQ(l->Mode, "keychain");
}

// When the credential store fails, the files decide what that means: no trace of a connection
// gives "no token", a pin without a token gives "unreachable", and a token file is used as usual.
TEST_F(TokenStore, FailingCredentialStore) {
  kr->getFails = "dbus: no session bus";
  // Nothing anywhere: not connected.
  auto l = store.Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrNoToken));
  EXPECT_EQ(store.KeychainUnreachable().error().Message(), "dbus: no session bus");
  // Connected wholly through the keychain: the store is unreachable, and that is not "no token".
  file("tenant", "t-1\n");
  l = store.Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrKeychainUnreachable));
  EXPECT_FALSE(l.error().Is(ErrNoToken));
  EXPECT_EQ(l.error().Message(), "the OS keychain is not reachable from here: dbus: no session bus");
  auto k = store.LoadKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Is(ErrKeychainUnreachable));
  EXPECT_FALSE(k.error().Is(ErrNoKey));
  // A token on the file rung is not hidden by the failing store.
  file("token", "abc\n3");
  l = store.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Token, "abc");
  EXPECT_EQ(l->Mode, "file");
}

// The call returns a status, so true means that the probe found no failure: no credential store at
// all, an absent entry and a present one all pass. Only a read that fails for another reason turns
// it false.
TEST_F(TokenStore, KeychainUnreachableProbe) {
  EXPECT_TRUE(fileOnly.KeychainUnreachable());
  EXPECT_TRUE(store.KeychainUnreachable());  // simply absent
  kr->entries[{"brevane", "agent-token"}] = "x";
  EXPECT_TRUE(store.KeychainUnreachable());
  kr->getFails = "locked";
  EXPECT_FALSE(store.KeychainUnreachable());
}

TEST_F(TokenStore, ATokenPathThatIsNoFileIsAnErrorNotAMissingToken) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fileOnly.FilePath().c_str(), 0700), 0);  // reading a directory fails
  auto l = fileOnly.Load();
  ASSERT_FALSE(l);
  EXPECT_FALSE(l.error().Is(ErrNoToken));
  // The message carries a ready command that moves the directory aside, so the exact path appears
  // three times in it.
  EXPECT_EQ(l.error().Message(),
            "open " + fileOnly.FilePath() + ": not a regular file — set it aside where it stands: run `mv " +
                fileOnly.FilePath() + " " + fileOnly.FilePath() + ".refused`");
}

TEST_F(TokenStore, SaveIfNewer) {
  struct Case {
    std::string stored;
    std::int64_t storedGen;
    bool stores;
  };
  // The offer is B with generation 5, made as the successor of A. A known stored generation
  // decides alone: 5 and 6 refuse even though the token is A, and 4 accepts even though it is
  // "other". Generation 0 means unknown, so there the token must match: A is replaced and "other"
  // is kept.
  for (const Case& c : std::vector<Case>{
           {"A", 0, true}, {"other", 0, false}, {"A", 5, false}, {"A", 6, false}, {"other", 4, true}}) {
    ASSERT_TRUE(fileOnly.Save(c.stored, c.storedGen));
    auto r = fileOnly.SaveIfNewer("A", "B", 5);
    auto l = fileOnly.Load();
    ASSERT_TRUE(l);
    if (c.stores) {
      ASSERT_TRUE(r) << c.stored << " " << c.storedGen;
      EXPECT_EQ(*r, "file");
      EXPECT_EQ(l->Token, "B");
      EXPECT_EQ(l->Generation, 5);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNotOlder)) << r.error().Message();
      // A refused offer must leave the stored token as it was.
      EXPECT_EQ(l->Token, c.stored);
    }
  }
}

TEST_F(TokenStore, SaveIfCurrent) {
  // With nothing stored there is no current token to match, so the save is refused rather than
  // treated as a first one.
  auto r = fileOnly.SaveIfCurrent("A", "B");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotOlder));
  ASSERT_TRUE(store.Save("A", 9));
  EXPECT_FALSE(store.SaveIfCurrent("X", "B"));
  ASSERT_TRUE(store.SaveIfCurrent("A", "B"));
  // This call takes no generation, so the stored 9 falls back to 0, meaning unknown.
  EXPECT_EQ(kr->at("agent-token"), "B\n0");
  // A failing store with a keychain-only connection is reported, not taken for "nothing stored".
  ASSERT_TRUE(store.PinAgent("agt_" + std::string(32, 'a')));
  kr->getFails = "locked";
  auto failed = store.SaveIfCurrent("B", "C");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrKeychainUnreachable));
}

TEST_F(TokenStore, StaleTemporariesGoAfterAnHour) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct Case {
    std::string name;
    long age;
    bool removed;
  };
  // Both the name and the age decide. The limit is one hour inclusive: 3600 seconds is swept and
  // 59 minutes is not. An old file with a name outside the known temporaries, such as
  // .repeat-guard.tmp.1, stays, and so does the live agent-key.
  const std::vector<Case> cases = {
      {".token.tmp.123", 61 * 60, true},
      {".token.tmp.124", 59 * 60, false},
      {".agent-key.tmp.1", 3600, true},
      {".tenant.tmp.1", 7200, true},
      {".agent.tmp.1", 7200, true},
      {".server.tmp.1", 7200, true},
      {".signing-key.tmp.1", 7200, true},
      {".owner.tmp.1", 7200, true},
      {"agent-key.staged77", 7200, true},
      {".agent-key.awaiting-sponsor.tmp.1", 7200, true},
      // The temporaries of the other secret files go the same way.
      {".agent-key.awaiting-recovery.tmp.1", 7200, true},
      {".claim.json.tmp.1", 7200, true},
      {".recovery.json.tmp.1", 7200, true},
      {".claim.json.tmp.2", 60, false},
      {".repeat-guard.tmp.1", 7200, false},
      {"agent-key", 7200, false},
  };
  for (const auto& c : cases) {
    WriteFile(dir + "/" + c.name, "secret");
    Age(dir + "/" + c.name, c.age);
  }
  // A directory stays even with a matching name and enough age.
  ASSERT_EQ(::mkdir((dir + "/.token.tmp.dir").c_str(), 0700), 0);
  Age(dir + "/.token.tmp.dir", 7200);
  ASSERT_TRUE(fileOnly.Save("abc", 1));
  for (const auto& c : cases) EXPECT_EQ(!Exists(dir + "/" + c.name), c.removed) << c.name;
  EXPECT_TRUE(Exists(dir + "/.token.tmp.dir"));
}

// Sixteen processes offer successor tokens at once, each generation once; the stored token must end as the
// newest generation, and a reader watching meanwhile must never see the generation go back.
TEST_F(TokenStore, ConcurrentRotationsKeepTheNewest) {
  constexpr int kWorkers = 16, kRounds = 25;
  ASSERT_TRUE(fileOnly.Save("tok-0", 0));
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end becomes the helper's standard input. It sees end of file only once no process
    // holds the write end, so closing that end in the parent releases all the helpers together.
    posix_spawn_file_actions_adddup2(&fa, start[0], 0);
    // A helper that kept its inherited write end would hold back the end of file for itself and
    // for the others.
    posix_spawn_file_actions_addclose(&fa, start[1]);
    std::vector<std::string> args = {BREV_ROTATE_HELPER, dir, std::to_string(w), std::to_string(kWorkers),
                                     std::to_string(kRounds)};
    // The pointers refer into args, which has to stay alive and unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, BREV_ROTATE_HELPER, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // go

  std::atomic<bool> done{false};
  // Plain integers are enough: the watcher alone changes them, and they are read only after the
  // join.
  std::int64_t backwards = 0, seen = 0;
  std::thread watcher([&] {
    std::int64_t last = 0;
    while (!done) {
      auto l = fileOnly.Load();
      // A failed read is skipped and counts neither as seen nor as a step back.
      if (!l) continue;
      // The token's number must equal its generation, so a read that mixes the halves of two saves
      // is counted as well as a step back.
      if (l->Generation < last || l->Token != "tok-" + std::to_string(l->Generation)) ++backwards;
      last = std::max(last, l->Generation);
      ++seen;
    }
  });
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Set only after every helper has exited, so the watcher is reading during the whole run.
  done = true;
  watcher.join();
  auto l = fileOnly.Load();
  ASSERT_TRUE(l);
  // 16 workers with 25 rounds each offer generations up to 400, so the end must be "tok-400"
  // whatever order the offers arrived in.
  EXPECT_EQ(l->Generation, kWorkers * kRounds);
  EXPECT_EQ(l->Token, "tok-" + std::to_string(kWorkers * kRounds));
  EXPECT_EQ(backwards, 0) << "of " << seen << " reads";
}

// Leftover temporaries are cleaned only by a token save that lands on the file rung (once its keychain copy
// is gone) and before a key is staged; no other write sweeps the config dir.
TEST(StaleTemporaries, OnlyAFileRungSaveOrAStagingSweeps) {
  TempDir tmp;
  const util::Bytes key(32, 7);
  struct Case {
    std::string what;
    bool keyring;
    // Returns whether the step ended as the row expects, which for one row means that the save
    // failed.
    std::function<bool(const Store&, MemKeyring&)> run;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"token on the file rung", false, [](const Store& s, MemKeyring&) { return s.Save("abc", 1).has_value(); }, true},
      {"token on the keychain rung", true, [](const Store& s, MemKeyring&) { return s.Save("abc", 1).has_value(); },
       false},
      {"token whose keychain copy will not go", true,
       [](const Store& s, MemKeyring& kr) {
         // The older entry can be neither replaced nor deleted, so Save writes the file and then
         // fails. The sweep comes after that point, and the leftover stays.
         kr.entries[{"brevane", "agent-token"}] = "old\n1";
         kr.setFails = "refused";
         kr.deleteFails = "refused";
         return !s.Save("abc", 2).has_value();
       },
       false},
      {"staging a key", false, [&](const Store& s, MemKeyring&) { return s.StageKey(key).has_value(); }, true},
      {"agent key on the file rung", false,
       [&](const Store& s, MemKeyring&) {
         // Staging is needed to get something to promote, but it sweeps by itself and removes the
         // leftover planted by the loop.
         auto staged = s.StageKey(key);
         if (!staged) return false;
         // The staging swept already; plant a fresh leftover for the promotion alone.
         WriteFile(s.ConfigDir + "/.token.tmp.1", "secret");
         Age(s.ConfigDir + "/.token.tmp.1", 7200);
         return staged->Promote().has_value();
       },
       false},
      {"tenant pin", false,
       [](const Store& s, MemKeyring&) { return s.PinTenant("tnt_" + std::string(32, 'a')).has_value(); }, false},
      {"owner mark", false,
       [](const Store& s, MemKeyring&) { return s.PinOwner("agt_" + std::string(32, 'a')).has_value(); }, false},
      {"signing pin", false,
       [&](const Store& s, MemKeyring&) { return s.PinSigningKey(SigningPin{"t-1", 1, key}).has_value(); }, false},
      {"key held for a sponsor", false,
       [&](const Store& s, MemKeyring&) { return s.HoldKeyForSponsor(key).has_value(); }, false},
      {"claim record", false,
       [&](const Store& s, MemKeyring&) {
         return s.SaveClaim("tk", key, *util::ParseRFC3339("2030-01-01T00:00:00Z"), "https://h").has_value();
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a config dir of its own, so a sweep in one cannot hide the result of another.
    const std::string dir = tmp / ("conf" + std::to_string(n++));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WriteFile(dir + "/.token.tmp.1", "secret");
    Age(dir + "/.token.tmp.1", 7200);
    // Made for every row, because run takes a reference; the store gets it only where the row asks
    // for a keyring.
    auto kr = std::make_shared<MemKeyring>();
    Store s{dir, c.keyring ? kr : nullptr};
    // Checked first, since a step that did nothing would also leave the leftover and pass for "not
    // swept".
    ASSERT_TRUE(c.run(s, *kr)) << c.what;
    EXPECT_EQ(!Exists(dir + "/.token.tmp.1"), c.swept) << c.what;
  }
}

// A connection that lived on the keychain rung, now with a failing credential store: the result is the
// unreachable store and still carries the store's own failure, so both can be tested for.
TEST_F(TokenStore, UnreachableStoreWrapsTheStoresFailure) {
  static constexpr util::Sentinel kNoBus{"no session bus"};
  struct NoBus : MemKeyring {
    util::Result<util::SecretString> Get(std::string_view, std::string_view) override {
      return util::Fail(util::Error::Wrapf("secret service", util::Error(kNoBus)));
    }
  };
  auto broken = std::make_shared<NoBus>();
  Store s{dir, broken};
  // The agent pin marks the connection; without it, Load would report "no token" and the failure
  // would be lost.
  file("agent", "ag-1");
  auto token = s.Load();
  auto key = s.LoadKey();
  for (const util::Error& e : {token.error(), key.error()}) {
    EXPECT_TRUE(e.Is(ErrKeychainUnreachable)) << e.Message();
    // Found through two layers: the keyring's "secret service" wrapper and the store's own error
    // around it.
    EXPECT_TRUE(e.Is(kNoBus)) << e.Message();
    EXPECT_FALSE(e.Is(ErrNoToken) || e.Is(ErrNoKey)) << e.Message();
    EXPECT_EQ(e.Message(), "the OS keychain is not reachable from here: secret service: no session bus");
  }
}

// Every read of a stored secret or pin takes only a small regular file: a token linked to /dev/zero, a FIFO
// in place of the key, a huge file or a file planted through a link is refused, promptly and without its
// content being taken, and the store reports the path.
TEST_F(TokenStore, PlantedFilesAreRefusedByEveryRead) {
  // Each reader gives only whether it got a value, so one loop can try every planted file on every
  // path.
  const std::vector<std::pair<std::string, std::function<bool(const Store&)>>> reads = {
      {"token", [](const Store& s) { return s.Load().has_value(); }},
      {"agent-key", [](const Store& s) { return s.LoadKey().has_value(); }},
      {"agent-key.awaiting-sponsor", [](const Store& s) { return s.HeldKey().has_value(); }},
      {"agent-key.awaiting-recovery", [](const Store& s) { return s.HeldRecoveryKey().has_value(); }},
      {"tenant", [](const Store& s) { return s.PinnedTenant().has_value(); }},
      {"agent", [](const Store& s) { return s.PinnedAgent().has_value(); }},
      {"server", [](const Store& s) { return s.PinnedServer().has_value(); }},
      {"signing-key", [](const Store& s) { return s.PinnedSigningKey().has_value(); }},
      {"claim.json", [](const Store& s) { return s.LoadClaim().has_value(); }},
      {"recovery.json", [](const Store& s) { return s.LoadRecovery().has_value(); }},
  };
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> plants = {
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"300 MB file",
       [](const std::string& p) {
         WriteFile(p, "x");
         // Extends the file to 314,572,800 bytes without writing them, so the size alone has to
         // cause the refusal.
         ASSERT_EQ(::truncate(p.c_str(), off_t{300} << 20), 0);
       }},
      {"file others may write",
       [](const std::string& p) {
         WriteFile(p, "planted");
         // Set explicitly, since the umask would otherwise decide the mode; write permission for
         // the group alone, 0620 below, is refused too.
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       }},
      {"file its group may write",
       [](const std::string& p) {
         WriteFile(p, "planted");
         ASSERT_EQ(::chmod(p.c_str(), 0620), 0);
       }},
      {"another user's file (when run as root)",
       [](const std::string& p) {
         WriteFile(p, "planted");
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
         // Only root can give a file away; an unprivileged run plants a FIFO instead.
         if (::geteuid() == 0) {
           // The group id of -1 leaves the group unchanged, so only the owner differs from a file
           // the store would accept.
           ASSERT_EQ(::chown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         } else {
           ::unlink(p.c_str());
           ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }
       }},
  };
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (const auto& [name, read] : reads) {
    for (const auto& [plant, make] : plants) {
      SCOPED_TRACE(name + ": " + plant);
      const std::string path = dir + "/" + name;
      make(path);
      // The file-only store is used, so no keychain entry can answer in place of the planted file.
      EXPECT_FALSE(read(fileOnly));
      ::unlink(path.c_str());
    }
  }
  // The message names the file and what is wrong with it.
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/token").c_str()), 0);
  // The link itself is reported, not what it points to, and the advice differs from the one for a
  // directory, which offers a command.
  EXPECT_EQ(fileOnly.Load().error().Message(),
            "open " + dir + "/token: is a symbolic link — move it out of the config dir");
}
