/*
 * Tests the store that writes secrets to files and keeps a JSON record for each. The first tests
 * check the steps that need no disk: making file names from outside text, and encoding, parsing
 * and comparing records. The later ones deliver into temporary directories and read back modes,
 * listings and records, so the state on disk is checked as well as the returned value. Refused
 * deliveries are also checked for what they leave behind. Umask and working directory belong to
 * the whole process, so the tests that change them set them again before asserting on results.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "util/syserr.h"

using namespace brev;
using namespace brev::deliverytest;
using delivery::Record;

// inDirName turns each code point it does not keep into one "_" and gives "secret" for a name that
// is empty or only dots. It puts "_" before reserved prefixes such as out-, which the store uses
// for records of files placed elsewhere. The 150-byte row shows the cut at 100 bytes.
TEST(DeliveryNames, SanitizedInDirectoryNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "secret"},
      {".", "secret"},
      {"..", "secret"},
      {"...", "secret"},
      {".a.", ".a."},
      {"github-main-ssh-key", "github-main-ssh-key"},
      {"a b/c\u00e9", "a_b_c_"},       // space, slash and one non-ASCII letter: one "_" each
      {"x\xff\xfey", "x__y"},          // every byte that is not UTF-8
      {"k\U0001F511", "k_"},           // a four-byte code point is one "_"
      {"out-x", "_out-x"},
      {"gpg-x", "_gpg-x"},
      {".gpg-cleanup-x", "_.gpg-cleanup-x"},
      {".stranded-x", "_.stranded-x"},
      {"out-", "_out-"},               // the prefix itself counts
      {"x-out-y", "x-out-y"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {std::string(150, 'a'), std::string(100, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(delivery::inDirName(c.name), c.want) << c.name;
  // Tries count from zero: try 0 is the bare name, try 1 gives "-2", and try 99, the last of a
  // hundred, gives "-100".
  EXPECT_EQ(delivery::candidate("k", 0), "k");
  EXPECT_EQ(delivery::candidate("k", 1), "k-2");
  EXPECT_EQ(delivery::candidate("k", 99), "k-100");
}

// The service's part of a name is cut before the type is added, and no name the store gives a file reads
// as a record; names that fit stay as they were.
TEST(DeliveryNames, ServiceNamesAreCutBeforeTheSuffixAndNeverEndLikeARecord) {
  // 90 bytes plus the 10 of .meta.json make exactly 100, so the name fits uncut and keeps its
  // ending. inDirName then adds "_" after the cut, which gives 101 bytes.
  const std::string longName = std::string(90, 'A') + ".meta.json";
  struct Case {
    std::string outside, suffix, want;
  } cases[] = {
      {"GitHub-me", "-ssh-key", "GitHub-me-ssh-key"},
      {"a b-default", "-config-file", "a_b-default-config-file"},
      {std::string(88, 'k'), "-config-file", std::string(88, 'k') + "-config-file"},  // exactly 100 bytes
      {std::string(89, 'k'), "-config-file", std::string(88, 'k') + "-config-file"},
      {longName + "-default", "-config-file", std::string(88, 'A') + "-config-file"},
      {"..", "-ssh-key", "secret-ssh-key"},
  };
  // The suffix gets its room inside the 100 bytes: 100 minus the 12 of -config-file leaves 88 for
  // the outside part. So 89 k's lose one, and longName plus -default, 108 bytes, loses its whole
  // .meta.json ending.
  for (const Case& c : cases) EXPECT_EQ(delivery::FileName(c.outside, c.suffix), c.want) << c.outside;

  struct InDir {
    std::string name, want;
  } inDir[] = {
      {longName, longName + "_"},
      {".meta.json", ".meta.json_"},
      {"x.meta.json", "x.meta.json_"},
      {".reap-0123456789abcdef.tmp", "_.reap-0123456789abcdef.tmp"},
      {"x.meta.json.bak", "x.meta.json.bak"},
      {"x-meta.json", "x-meta.json"},
  };
  for (const InDir& c : inDir) {
    std::string got = delivery::inDirName(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(delivery::readsAsRecord(got)) << c.name;
  }
}

// The JSON is pinned byte for byte, including member order and the closing newline. Empty kind,
// token, gpgconf, file_id and dir_id are left out, but a missing expiry is written as null.
TEST(DeliveryRecord, BytesOnDisk) {
  Record plain;
  plain.Path = "/c/deliveries/gh-default-ssh-key";
  // Times are written in UTC: 11:01:31+01:00 becomes 10:01:31Z. Fractions are not padded, so .5
  // stays .5.
  plain.ExpiresAt = At("2026-03-01T11:01:31+01:00");
  plain.CreatedAt = At("2026-03-01T10:00:00.123456789Z");
  plain.FileID = "2049:1234";
  Record placed = plain;
  placed.DirID = "2049:2";
  Record kept;
  kept.Path = "/c/<a&b>";
  kept.CreatedAt = At("2026-03-01T10:00:00.5Z");
  Record home;
  home.Kind = "gpg-home";
  home.Token = "0123456789abcdef0123456789abcdef";
  home.GPGConf = "/usr/bin/gpgconf";
  home.Path = "/c/deliveries/brev-gpg-1";
  home.ExpiresAt = At("2026-03-01T10:15:00Z");
  home.CreatedAt = At("2026-03-01T10:00:00Z");
  struct Case {
    Record r;
    std::string want;
  } cases[] = {
      {plain,
       "{\"path\":\"/c/deliveries/gh-default-ssh-key\",\"expires_at\":\"2026-03-01T10:01:31Z\","
       "\"created_at\":\"2026-03-01T10:00:00.123456789Z\",\"file_id\":\"2049:1234\"}\n"},
      {placed,
       "{\"path\":\"/c/deliveries/gh-default-ssh-key\",\"expires_at\":\"2026-03-01T10:01:31Z\","
       "\"created_at\":\"2026-03-01T10:00:00.123456789Z\",\"file_id\":\"2049:1234\",\"dir_id\":\"2049:2\"}\n"},
      {kept, "{\"path\":\"/c/\\u003ca\\u0026b\\u003e\",\"expires_at\":null,\"created_at\":\"2026-03-01T10:00:00.5Z\"}\n"},
      {home,
       "{\"kind\":\"gpg-home\",\"token\":\"0123456789abcdef0123456789abcdef\",\"gpgconf\":\"/usr/bin/gpgconf\","
       "\"path\":\"/c/deliveries/brev-gpg-1\",\"expires_at\":\"2026-03-01T10:15:00Z\","
       "\"created_at\":\"2026-03-01T10:00:00Z\"}\n"},
  };
  for (const Case& c : cases) {
    auto bytes = delivery::encodeRecord(c.r);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.want);
    auto back = delivery::parseRecord("r", *bytes);
    ASSERT_TRUE(back) << back.error().Message();
    // The parsed expiry of plain is in UTC and the original has an offset, so the comparison must
    // go by instant and not by form.
    EXPECT_TRUE(delivery::sameRecord(*back, c.r));
  }
}

TEST(DeliveryRecord, ReadingIgnoresUnknownMembersAndNeedsAPath) {
  auto extra = delivery::parseRecord("r", R"({"path":"/p","expires_at":null,"created_at":"2026-03-01T10:00:00Z","x":[1]})");
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_EQ(extra->Path, "/p");
  EXPECT_FALSE(extra->ExpiresAt);
  // A missing path and an empty one give the same error, which names the file passed as the first
  // argument.
  for (std::string bytes : {std::string(R"({"expires_at":null})"), std::string(R"({"path":""})")}) {
    auto r = delivery::parseRecord("/d/x.meta.json", bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "parsing /d/x.meta.json: record has no path");
  }
  auto bad = delivery::parseRecord("/d/x.meta.json", "{\"path\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parsing /d/x.meta.json: ", 0), 0u);
}

TEST(DeliveryRecord, SameRecordComparesEveryMemberAndInstants) {
  Record a = PlainRecord("/p", At("2026-03-01T10:00:00Z"));
  a.FileID = "1:2";
  // Copies a, changes one member and compares, so a false result is due to that member alone. A
  // member added to Record needs a line here, or sameRecord could ignore it unnoticed.
  auto with = [&](auto change) {
    Record b = a;
    change(b);
    return delivery::sameRecord(a, b);
  };
  EXPECT_TRUE(with([](Record&) {}));
  // In changes the offset, given in seconds, and keeps the instant, so the records still match. A
  // single nanosecond more, further down, makes them differ.
  EXPECT_TRUE(with([](Record& b) { b.CreatedAt = b.CreatedAt.In(3600); }));
  EXPECT_TRUE(with([](Record& b) { b.ExpiresAt = b.ExpiresAt->In(-7200); }));
  EXPECT_FALSE(with([](Record& b) { b.ExpiresAt.reset(); }));
  EXPECT_FALSE(with([](Record& b) { b.ExpiresAt = At("2026-03-01T10:00:01Z"); }));
  EXPECT_FALSE(with([](Record& b) { b.CreatedAt.nsec += 1; }));
  EXPECT_FALSE(with([](Record& b) { b.Path = "/q"; }));
  EXPECT_FALSE(with([](Record& b) { b.Kind = "gpg-home"; }));
  EXPECT_FALSE(with([](Record& b) { b.Token = "t"; }));
  EXPECT_FALSE(with([](Record& b) { b.GPGConf = "/usr/bin/gpgconf"; }));
  EXPECT_FALSE(with([](Record& b) { b.FileID = "1:3"; }));
  EXPECT_FALSE(with([](Record& b) { b.DirID = "1:4"; }));
  Record noExpiry = PlainRecord("/p", std::nullopt);
  EXPECT_TRUE(delivery::sameRecord(noExpiry, noExpiry));
}

TEST(DeliverWithMode, WritesTheFileWithExactModeAndItsRecord) {
  testutil::TempDir t;
  std::string dir = t / "c/deliveries";
  // The modes must come out as asked both under a strict umask and under 0. The old value is
  // restored before the first ASSERT, which returns on failure and would leave later tests with
  // the changed umask.
  mode_t old = ::umask(0077);
  auto d = delivery::DeliverWithMode(dir, "gh-default-config-file", Bytes("a=1\n"), At("2026-03-01T10:15:00Z"), 0400);
  ::umask(0);
  auto open = delivery::DeliverWithMode(dir, "gh-default-ssh-key", Bytes("key"), std::nullopt, 0600);
  ::umask(old);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(testutil::ModeOf(dir), 0700);
  EXPECT_EQ(d->FilePath, dir + "/gh-default-config-file");
  EXPECT_EQ(d->MetaPath, dir + "/gh-default-config-file.meta.json");
  EXPECT_EQ(testutil::ModeOf(d->FilePath), 0400);
  EXPECT_EQ(testutil::ModeOf(open->FilePath), 0600);
  EXPECT_EQ(testutil::ModeOf(d->MetaPath), 0600);
  EXPECT_EQ(testutil::ReadFile(d->FilePath), "a=1\n");

  auto rec = delivery::ReadRecord(d->MetaPath);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Path, d->FilePath);
  EXPECT_TRUE(rec->ExpiresAt && rec->ExpiresAt->Equal(At("2026-03-01T10:15:00Z")));
  EXPECT_TRUE(rec->CreatedAt.Equal(d->CreatedAt));
  EXPECT_TRUE(rec->Kind.empty() && rec->Token.empty() && rec->GPGConf.empty());
  struct stat st {};
  ::stat(d->FilePath.c_str(), &st);
  // FileID is device and inode as "dev:ino", so the record identifies this very file and not just
  // whatever stands at its path. DirID does the same for the directory.
  EXPECT_EQ(rec->FileID, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(rec->DirID, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  // Nothing else: no temporary record left behind.
  EXPECT_EQ(testutil::List(dir),
            (std::vector<std::string>{"gh-default-config-file", "gh-default-config-file.meta.json", "gh-default-ssh-key",
                                      "gh-default-ssh-key.meta.json"}));
}

TEST(DeliverWithMode, TakenNamesMoveToTheNextSuffix) {
  testutil::TempDir t;
  std::string dir = t / "d";
  Deliver(dir, "k", std::nullopt);
  Deliver(dir, "k", std::nullopt);
  auto third = Deliver(dir, "k", std::nullopt);
  EXPECT_EQ(third.FilePath, dir + "/k-3");
  EXPECT_EQ(third.MetaPath, dir + "/k-3.meta.json");
  // A stray record whose file is missing: the file is made, given up again, and the next name taken.
  testutil::WriteFile(dir + "/s.meta.json", "{}");
  auto s = Deliver(dir, "s", std::nullopt);
  EXPECT_EQ(s.FilePath, dir + "/s-2");
  EXPECT_FALSE(testutil::Exists(dir + "/s"));
  // A cut name keeps its suffixes after the cut.
  auto longer = Deliver(dir, std::string(120, 'n'), std::nullopt);
  // Both names are cut to the same hundred n's and collide. The "-2" is added after the cut,
  // giving 102 bytes; cutting afterwards would remove it and the names would collide again.
  auto longer2 = Deliver(dir, std::string(130, 'n'), std::nullopt);
  EXPECT_EQ(longer.FilePath, dir + "/" + std::string(100, 'n'));
  EXPECT_EQ(longer2.FilePath, dir + "/" + std::string(100, 'n') + "-2");
}

TEST(DeliverWithMode, AllHundredNamesTakenFailsAndLeavesNothing) {
  testutil::TempDir t;
  std::string dir = t / "d";
  ::mkdir(dir.c_str(), 0700);
  // candidate yields full, full-2 and so on up to full-100, the same names a delivery tries. These
  // files have no records, so a file alone is enough to make a name taken.
  for (int i = 0; i < 100; ++i) testutil::WriteFile(dir + "/" + delivery::candidate("full", i), "");
  auto before = testutil::List(dir);
  auto d = delivery::DeliverWithMode(dir, "full", Bytes("v"), std::nullopt, 0600);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "no free file name for \"full\" after 100 tries");
  EXPECT_EQ(testutil::List(dir), before);
}

TEST(DeliverAtWithMode, NeverReplacesAndRecordsTheAbsolutePath) {
  testutil::TempDir t;
  std::string dir = t / "c/deliveries";
  testutil::WriteFile(t / "existing", "mine");
  auto clash = delivery::DeliverAtWithMode(dir, t / "existing", Bytes("value"), std::nullopt, 0600);
  ASSERT_FALSE(clash);
  // Unlike DeliverWithMode, this call tries no next suffix: a path chosen by the caller is used as
  // given or the delivery fails with EEXIST.
  EXPECT_EQ(util::ErrnoOf(clash.error()), EEXIST);
  EXPECT_EQ(testutil::ReadFile(t / "existing"), "mine");
  EXPECT_TRUE(testutil::List(dir).empty());

  ASSERT_EQ(::chdir(t.path.c_str()), 0);
  // No directory sub exists here, so this works only if the path is first reduced as text to
  // key.pem and then joined to the working directory.
  auto rel = delivery::DeliverAtWithMode(dir, "./sub/../key.pem", Bytes("k1"), std::nullopt, 0600);
  ::mkdir((t / "other").c_str(), 0700);
  auto same = delivery::DeliverAtWithMode(dir, "other/key.pem", Bytes("k2"), std::nullopt, 0600);
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(rel) << rel.error().Message();
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(rel->FilePath, t / "key.pem");
  EXPECT_EQ(rel->MetaPath, dir + "/out-key.pem.meta.json");
  // A record for a file elsewhere is named after the last path element only. key.pem and
  // other/key.pem both give out-key.pem, so the second takes "-2", and only Path tells which file
  // a record belongs to.
  EXPECT_EQ(same->MetaPath, dir + "/out-key.pem-2.meta.json");
  EXPECT_EQ(delivery::ReadRecord(rel->MetaPath)->Path, t / "key.pem");
  EXPECT_EQ(testutil::ReadFile(t / "other/key.pem"), "k2");
}

TEST(DeliverAtWithMode, RefusesANameReadAsARecordInTheDeliveriesDirectory) {
  testutil::TempDir t;
  std::string dir = t / "c/deliveries";
  for (std::string name : {"x.meta.json", ".reap-0123456789abcdef.tmp"}) {
    auto d = delivery::DeliverAtWithMode(dir, dir + "/" + name, Bytes("value"), std::nullopt, 0600);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().Message(),
              dir + "/" + name + " would be read as one of brev's delivery records: choose another --out name");
  }
  EXPECT_TRUE(testutil::List(dir).empty());
  // Elsewhere the same name is only a file.
  auto elsewhere = delivery::DeliverAtWithMode(dir, t / "x.meta.json", Bytes("value"), std::nullopt, 0600);
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  EXPECT_EQ(testutil::List(dir), std::vector<std::string>{"out-x.meta.json.meta.json"});
}

TEST(DeliverWithMode, SixteenWritersOfOneNameGetDistinctFilesWithRecords) {
  testutil::TempDir t;
  std::string dir = t / "d";
  ::mkdir(dir.c_str(), 0700);
  // The writers start together when the gate opens (its write end closes).
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 16; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // read returns end of file only once no process holds the write end. Each child therefore
      // closes its inherited copy first; one left open would block the writers for good.
      ssize_t n = ::read(gate[0], &c, 1);
      (void)n;
      // The child leaves through _exit, which runs no destructors, so the temporary directory
      // stays for the parent. The exit status carries the result, since a gtest failure in a child
      // would not reach the parent.
      auto d = delivery::DeliverWithMode(dir, "shared", Bytes("value-" + std::to_string(i)), std::nullopt, 0600);
      ::_exit(d ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> contents;
  int records = 0;
  for (const std::string& name : testutil::List(dir)) {
    if (!name.ends_with(".meta.json")) continue;
    ++records;
    auto rec = delivery::ReadRecord(dir + "/" + name);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(rec->Path + ".meta.json", dir + "/" + name);
    contents.insert(testutil::ReadFile(rec->Path));
  }
  EXPECT_EQ(records, 16);
  // The values run from value-0 to value-15, so sixteen distinct contents mean that no writer
  // overwrote another. The 32 entries are files plus records, with no temporary one left.
  EXPECT_EQ(contents.size(), 16u);
  EXPECT_EQ(testutil::List(dir).size(), 32u);
}

// A deliveries directory replaced by a link (to a directory someone else reads) or opened to others'
// writes takes no file, record, home or lease: every writer refuses it as the config dir is refused.
TEST(DeliveryStore, EveryWriterRefusesADirectoryOthersCouldChange) {
  testutil::TempDir t;
  ::mkdir((t / "c").c_str(), 0700);
  ::mkdir((t / "theirs").c_str(), 0777);
  ::chmod((t / "theirs").c_str(), 0777);
  ASSERT_EQ(::symlink((t / "theirs").c_str(), (t / "c/deliveries").c_str()), 0);
  ::mkdir((t / "loose").c_str(), 0700);
  ::chmod((t / "loose").c_str(), 0777);
  const std::string gpgconf = "/usr/bin/gpgconf";
  struct Case {
    std::string dir, message;
  } cases[] = {
      {t / "c/deliveries", "directory " + (t / "c/deliveries") + " is a symbolic link, which could lead brev's files "
                           "elsewhere — remove the link (brev makes the directory again)"},
      {t / "loose", "directory " + (t / "loose") + " can be written by other users, who could replace the files brev "
                    "acts on — run `chmod 700 " + (t / "loose") + "`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto inDir = delivery::DeliverWithMode(c.dir, "k", Bytes("secret"), std::nullopt, 0600);
    auto at = delivery::DeliverAtWithMode(c.dir, t / "out.pem", Bytes("secret"), std::nullopt, 0600);
    auto home = delivery::GPGHome(c.dir, gpgconf, std::nullopt);
    auto lease = delivery::ArmReaper(c.dir, At("2026-03-01T10:00:00Z"));
    ASSERT_FALSE(inDir || at || home || lease);
    for (const util::Error& e : {inDir.error(), at.error(), home.error(), lease.error()}) EXPECT_EQ(e.Message(), c.message);
    // out.pem would lie outside the refused directory, but it must not appear either, because its
    // record could not be kept.
    EXPECT_FALSE(testutil::Exists(t / "out.pem"));
  }
  EXPECT_TRUE(testutil::List(t / "theirs").empty());
  EXPECT_TRUE(testutil::List(t / "loose").empty());
}
