#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "util/syserr.h"

using namespace brev;
using namespace brev::deliverytest;
using delivery::Record;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

const util::Time kRemovalNow = At("2026-03-01T10:00:00Z");

std::vector<std::string> Names(const std::string& dir) {
  return testutil::Exists(dir) ? testutil::List(dir) : std::vector<std::string>{};
}

// Everything under a directory that holds content but no record names it.
std::vector<std::string> UntrackedContent(const std::string& dir) {
  std::set<std::string> tracked;
  for (const std::string& n : Names(dir)) {
    if (!n.ends_with(".meta.json")) continue;
    if (auto r = delivery::ReadRecord(dir + "/" + n)) tracked.insert(r->Path);
  }
  std::vector<std::string> out;
  for (const std::string& n : Names(dir)) {
    std::string p = dir + "/" + n;
    if (!n.ends_with(".meta.json") && !testutil::ReadFile(p).empty() && !tracked.count(p)) out.push_back(n);
  }
  return out;
}

}  // namespace

TEST(Sweep, RemovesWhatIsDueAndCleanRemovesEverything) {
  testutil::TempDir t;
  std::string dir = t / "d";
  auto due = Deliver(dir, "due", kRemovalNow);
  auto later = Deliver(dir, "later", kRemovalNow.Add(seconds(1)));
  auto kept = Deliver(dir, "kept", std::nullopt);
  testutil::WriteFile(dir + "/untracked", "mine");

  auto swept = delivery::Sweep(dir, kRemovalNow);
  EXPECT_FALSE(swept.error);
  EXPECT_EQ(swept.removed, std::vector<std::string>{due.FilePath});
  EXPECT_FALSE(testutil::Exists(due.FilePath) || testutil::Exists(due.MetaPath));
  EXPECT_TRUE(testutil::Exists(later.FilePath) && testutil::Exists(kept.FilePath));

  auto cleaned = delivery::Clean(dir, kRemovalNow);
  EXPECT_FALSE(cleaned.error);
  EXPECT_EQ(cleaned.removed, (std::vector<std::string>{kept.FilePath, later.FilePath}));
  EXPECT_EQ(Names(dir), std::vector<std::string>{"untracked"});

  auto missing = delivery::Sweep(t / "nowhere", kRemovalNow);
  EXPECT_FALSE(missing.error);
  EXPECT_TRUE(missing.removed.empty());
}

TEST(Sweep, UnreadableRecords) {
  testutil::TempDir t;
  std::string dir = t / "d";
  ::mkdir(dir.c_str(), 0700);
  testutil::WriteFile(dir + "/beside", "value");
  testutil::WriteFile(dir + "/beside.meta.json", "{not json");
  testutil::WriteFile(dir + "/alone.meta.json", "");
  testutil::WriteFile(dir + "/out-key.pem.meta.json", "{}");
  auto due = Deliver(dir, "due", kRemovalNow);

  auto swept = delivery::Sweep(dir, kRemovalNow);
  // The plain record goes with its file; the --out record names a file elsewhere and stays; the rest of
  // the walk goes on.
  EXPECT_EQ(swept.removed, (std::vector<std::string>{dir + "/beside", due.FilePath}));
  ASSERT_TRUE(swept.error);
  EXPECT_EQ(swept.error->Message(), "the record " + dir +
                                        "/out-key.pem.meta.json of a handed-over file is unreadable and names a file "
                                        "outside its directory: delete that file and this record by hand");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"out-key.pem.meta.json"});

  struct Case {
    std::string name, message;
  } kept[] = {
      {"gpg-0123.meta.json", "keyring Delivery record %s is unreadable \u2014 remove its keyring and record by hand"},
      {".gpg-cleanup-0123.meta.json", "keyring Delivery record %s is unreadable \u2014 remove its keyring and record by hand"},
      {".stranded-0123.meta.json", "delivery record %s is unreadable and its name says nothing of its file; delete "
                                   "that file and this record by hand"},
  };
  for (const Case& c : kept) {
    testutil::TempDir u;
    testutil::WriteFileIn(u / "d", c.name, "[");
    auto r = delivery::Clean(u / "d", kRemovalNow);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->Message(), util::VFormat(c.message, {u / "d" + "/" + c.name}));
    EXPECT_EQ(Names(u / "d"), std::vector<std::string>{c.name});
  }
}

TEST(Sweep, MaterialThatCannotGoPutsTheRecordBack) {
  testutil::TempDir t;
  std::string dir = t / "d";
  ::mkdir(dir.c_str(), 0700);
  // An older record (no file identity) naming a directory that is not empty.
  ::mkdir((dir + "/full").c_str(), 0700);
  testutil::WriteFile(dir + "/full/x", "x");
  Record r = PlainRecord(dir + "/full", kRemovalNow);
  PutRecord(dir + "/full.meta.json", r);
  auto swept = delivery::Sweep(dir, kRemovalNow);
  ASSERT_TRUE(swept.error);
  EXPECT_EQ(swept.error->Message(), "remove " + (dir + "/full") + ": is a directory");
  EXPECT_TRUE(swept.removed.empty());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"full", "full.meta.json"}));
  EXPECT_TRUE(delivery::sameRecord(*delivery::ReadRecord(dir + "/full.meta.json"), r));
  EXPECT_EQ(testutil::ReadFile(dir + "/full/x"), "x");
}

TEST(Sweep, RemovesOnlyTheFileItsWriterCreated) {
  testutil::TempDir t;
  std::string dir = t / "c/deliveries";
  auto out = delivery::DeliverAtWithMode(dir, t / "key.pem", Bytes("k"), kRemovalNow, 0600);
  ASSERT_TRUE(out);
  auto link = Deliver(dir, "link", kRemovalNow);
  // The user replaced the --out file; a link was planted in place of the other.
  testutil::WriteFile(t / "edited", "the user's own");
  ASSERT_EQ(::rename((t / "edited").c_str(), (t / "key.pem").c_str()), 0);
  testutil::WriteFile(t / "target", "outside");
  ::unlink(link.FilePath.c_str());
  ASSERT_EQ(::symlink((t / "target").c_str(), link.FilePath.c_str()), 0);

  auto swept = delivery::Sweep(dir, kRemovalNow);
  EXPECT_EQ(testutil::ReadFile(t / "key.pem"), "the user's own");
  EXPECT_TRUE(testutil::Exists(link.FilePath));
  EXPECT_EQ(testutil::ReadFile(t / "target"), "outside");
  // The --out file's record goes as for a file already gone; only brev writes in the deliveries directory,
  // so the link planted there keeps its record and is reported.
  ASSERT_TRUE(swept.error);
  EXPECT_EQ(swept.error->Message(), "not removing " + link.FilePath +
                                        ": it is no longer the file brev handed over \u2014 move it out of the config "
                                        "dir, then delete its record in " + dir + ": link.meta.json");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"link", "link.meta.json"}));
}

// An --out file is removed only through the directory it was made in: when a directory on its path was
// moved away, or swapped for a link to someone else's directory, nothing is removed (not even a file of the
// same name there) and the record stays, reported, until the path leads back to the file.
TEST(Clean, APathLeadingToAnotherDirectoryRemovesNothingAndKeepsTheRecord) {
  testutil::TempDir t;
  std::string dir = t / "c/deliveries";
  ASSERT_EQ(::mkdir((t / "shared").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "victim").c_str(), 0700), 0);
  testutil::WriteFile(t / "victim/key.pem", "the victim's");
  auto out = delivery::DeliverAtWithMode(dir, t / "shared/key.pem", Bytes("k"), std::nullopt, 0600);
  ASSERT_TRUE(out);
  // What brev knows of its file, and the record to delete; never the path, which may lead elsewhere now.
  auto rec = delivery::ReadRecord(dir + "/out-key.pem.meta.json");
  ASSERT_TRUE(rec);
  std::string message = "not removing " + (t / "shared/key.pem") +
                        ": the directory brev wrote it in is no longer at that path (moved, removed or replaced by a "
                        "link), so that path may now lead to another file \u2014 brev's file was the file with "
                        "device:inode " + rec->FileID + ", written " + *util::FormatRFC3339(rec->CreatedAt.UTC()) +
                        "; delete nothing by that path unless you know it is still that file, and to stop tracking it "
                        "delete its record in " + dir + ": out-key.pem.meta.json";
  ASSERT_EQ(::rename((t / "shared").c_str(), (t / "real").c_str()), 0);
  for (bool link : {true, false}) {
    if (link) {
      ASSERT_EQ(::symlink((t / "victim").c_str(), (t / "shared").c_str()), 0);
    }
    auto r = delivery::Clean(dir, kRemovalNow);
    ASSERT_TRUE(r.error) << link;
    EXPECT_EQ(r.error->Message(), message);
    EXPECT_TRUE(r.removed.empty());
    EXPECT_EQ(Names(dir), std::vector<std::string>{"out-key.pem.meta.json"});
    EXPECT_EQ(testutil::ReadFile(t / "victim/key.pem"), "the victim's");
    EXPECT_EQ(testutil::ReadFile(t / "real/key.pem"), "k");
    if (link) {
      ASSERT_EQ(::unlink((t / "shared").c_str()), 0);
    }
  }
  ASSERT_EQ(::rename((t / "real").c_str(), (t / "shared").c_str()), 0);
  auto r = delivery::Clean(dir, kRemovalNow);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.removed, std::vector<std::string>{t / "shared/key.pem"});
  EXPECT_FALSE(testutil::Exists(t / "shared/key.pem"));
  EXPECT_TRUE(Names(dir).empty());
}

// A record written before directories were recorded keeps its old meaning: a path that leads nowhere is a
// file already gone; a file of another identity at the path is never removed.
TEST(Clean, RecordsWithoutTheirDirectoryTakeAMissingPathForAFileGone) {
  testutil::TempDir t;
  std::string dir = t / "c/deliveries";
  ASSERT_EQ(::mkdir((t / "c").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "w").c_str(), 0700), 0);
  testutil::WriteFile(t / "w/key", "k");
  struct stat st {};
  ASSERT_EQ(::stat((t / "w/key").c_str(), &st), 0);
  Record gone = PlainRecord(t / "gone/key", std::nullopt);
  gone.FileID = "1:2";
  PutRecord(dir + "/out-gone.meta.json", gone);
  Record other = PlainRecord(t / "w/key", std::nullopt);
  other.FileID = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  PutRecord(dir + "/out-key.meta.json", other);
  auto r = delivery::Clean(dir, kRemovalNow);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(Names(dir).empty());
  EXPECT_EQ(testutil::ReadFile(t / "w/key"), "k");
}

TEST(Withdraw, GoneOrReusedRecordsAreLeftAlone) {
  testutil::TempDir t;
  std::string dir = t / "d";
  auto first = Deliver(dir, "k", kRemovalNow);
  ASSERT_TRUE(delivery::Sweep(dir, kRemovalNow).removed.size() == 1);
  EXPECT_TRUE(delivery::Withdraw(first.FilePath, first.MetaPath, first.CreatedAt));

  // The same names now belong to a newer delivery.
  auto newer = Deliver(dir, "k", std::nullopt);
  ASSERT_EQ(newer.MetaPath, first.MetaPath);
  EXPECT_TRUE(delivery::Withdraw(first.FilePath, first.MetaPath, first.CreatedAt));
  EXPECT_EQ(testutil::ReadFile(newer.FilePath), "secret");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"k", "k.meta.json"}));

  EXPECT_TRUE(delivery::Withdraw(newer.FilePath, newer.MetaPath, newer.CreatedAt));
  EXPECT_TRUE(Names(dir).empty());
}

TEST(Renew, SetsTheExpiryOfItsOwnRecordOnly) {
  testutil::TempDir t;
  std::string dir = t / "d";
  auto d = Deliver(dir, "k", kRemovalNow);
  Record before = *delivery::ReadRecord(d.MetaPath);
  ASSERT_TRUE(delivery::Renew(d.FilePath, d.MetaPath, d.CreatedAt, At("2026-03-01T11:15:00+01:00")));
  Record after = *delivery::ReadRecord(d.MetaPath);
  EXPECT_TRUE(after.ExpiresAt->Equal(At("2026-03-01T10:15:00Z")));
  EXPECT_NE(testutil::ReadFile(d.MetaPath).find("\"expires_at\":\"2026-03-01T10:15:00Z\""), std::string::npos);
  EXPECT_EQ(after.FileID, before.FileID);
  EXPECT_EQ(testutil::ModeOf(d.MetaPath), 0600);

  // A record whose name was reused by a newer delivery is not touched, and reads as vanished.
  ASSERT_TRUE(delivery::Withdraw(d.FilePath, d.MetaPath, d.CreatedAt));
  auto newer = Deliver(dir, "k", std::nullopt);
  auto reused = delivery::Renew(d.FilePath, d.MetaPath, d.CreatedAt, kRemovalNow);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(util::IsNotExist(reused.error()));
  EXPECT_EQ(reused.error().Message(), "delivery record " + d.MetaPath + " names another file: file does not exist");
  EXPECT_FALSE(delivery::ReadRecord(newer.MetaPath)->ExpiresAt);

  ASSERT_TRUE(delivery::Withdraw(newer.FilePath, newer.MetaPath, newer.CreatedAt));
  auto gone = delivery::Renew(newer.FilePath, newer.MetaPath, newer.CreatedAt, kRemovalNow);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(util::IsNotExist(gone.error()));
}

TEST(Sweep, RenewalBetweenReadAndClaimSurvives) {
  testutil::TempDir t;
  std::string dir = t / "d";
  auto d = Deliver(dir, "k", kRemovalNow);
  Record asRead = *delivery::ReadRecord(d.MetaPath);
  ASSERT_TRUE(delivery::Renew(d.FilePath, d.MetaPath, d.CreatedAt, kRemovalNow.Add(minutes(15))));
  auto held = delivery::holdDir(dir, delivery::Reach::Open);
  ASSERT_TRUE(held);
  auto st = delivery::reapRecord(*held, "k.meta.json", asRead, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(delivery::errRecordChanged));
  EXPECT_TRUE(testutil::Exists(d.FilePath));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"k", "k.meta.json"}));
  EXPECT_TRUE(delivery::ReadRecord(d.MetaPath)->ExpiresAt->Equal(kRemovalNow.Add(minutes(15))));
}

TEST(PutBack, TakenNameMovesToASuffixAndALostDirectoryStrands) {
  testutil::TempDir t;
  std::string dir = t / "d";
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/busy").c_str(), 0700);
  testutil::WriteFile(dir + "/busy/x", "x");
  Record r = PlainRecord(dir + "/busy", kRemovalNow);  // its material cannot be removed
  // Claimed, while a newer record took the name.
  PutRecord(dir + "/.reap-00000000000000aa.tmp", r);
  PutRecord(dir + "/k.meta.json", PlainRecord(t / "other", std::nullopt));
  auto held = delivery::holdDir(dir, delivery::Reach::Open);
  ASSERT_TRUE(held);
  auto st = delivery::endClaimed(*held, ".reap-00000000000000aa.tmp", "k.meta.json",
                                 [](const Record&) { return true; }, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"busy", "k-2.meta.json", "k.meta.json"}));
  EXPECT_TRUE(delivery::sameRecord(*delivery::ReadRecord(dir + "/k-2.meta.json"), r));

  // No name can take the record back (too long for the file system): the claim is kept as a stranded record,
  // which sweeps see.
  PutRecord(dir + "/.reap-00000000000000bb.tmp", r);
  const std::string unfit = std::string(300, 'k') + ".meta.json";
  auto lost = delivery::endClaimed(*held, ".reap-00000000000000bb.tmp", unfit, [](const Record&) { return true; }, "");
  ASSERT_FALSE(lost);
  std::string stranded;
  for (const std::string& n : Names(dir)) {
    if (n.starts_with(".stranded-")) stranded = dir + "/" + n;
  }
  ASSERT_FALSE(stranded.empty());
  EXPECT_EQ(lost.error().Message(), "delivery record " + (dir + "/" + unfit) + " could not be put back: remove " +
                                        (dir + "/busy") + ": is a directory\nopen " + (dir + "/" + unfit) +
                                        ": file name too long; it stays tracked as " + stranded);
  EXPECT_TRUE(delivery::sameRecord(*delivery::ReadRecord(stranded), r));
}

TEST(Sweep, NoCrashPointLeavesADeliveryUntracked) {
  // Each state is what a remover leaves when it dies at that point; sweeps and clean then finish it.
  struct Case {
    std::string what;
    bool withFile;          // the file still holds its content
    std::string claimName;  // the claimed record
    bool sweepFinishes;     // a due record goes with a sweep ten minutes later; otherwise with clean
  } cases[] = {
      {"claimed, file not yet deleted", true, ".reap-0123456789abcdef.tmp", true},
      {"claimed, file deleted, claim not", false, ".reap-0123456789abcdef.tmp", true},
      {"claimed record of a delivery kept until clean", true, ".reap-0123456789abcdef.tmp", false},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    std::string dir = t / "d";
    auto d = Deliver(dir, "k", c.sweepFinishes ? std::optional<util::Time>(kRemovalNow) : std::nullopt);
    ASSERT_EQ(::rename(d.MetaPath.c_str(), (dir + "/" + c.claimName).c_str()), 0);
    if (!c.withFile) ::unlink(d.FilePath.c_str());

    // A live remover's fresh claim is left alone.
    auto early = delivery::Sweep(dir, util::SystemNow());
    EXPECT_FALSE(early.error) << c.what;
    EXPECT_TRUE(testutil::Exists(dir + "/" + c.claimName)) << c.what;

    util::Time later = util::SystemNow().Add(minutes(10));
    auto r = c.sweepFinishes ? delivery::Sweep(dir, later) : delivery::Clean(dir, later);
    EXPECT_FALSE(r.error) << c.what << ": " << r.error->Message();
    EXPECT_EQ(r.removed, std::vector<std::string>{d.FilePath}) << c.what;
    EXPECT_TRUE(Names(dir).empty()) << c.what;
  }
  // A home's claim is a record sweeps see by name: it is finished like any other.
  testutil::TempDir t;
  std::string dir = t / "d";
  auto d = Deliver(dir, "k", kRemovalNow);
  ASSERT_EQ(::rename(d.MetaPath.c_str(), (dir + "/.gpg-cleanup-0123456789abcdef.meta.json").c_str()), 0);
  EXPECT_TRUE(UntrackedContent(dir).empty());
  auto r = delivery::Sweep(dir, kRemovalNow);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(Names(dir).empty());
}

TEST(Sweep, SixteenSweepersRemoveAndReportEachDueRecordOnce) {
  testutil::TempDir t;
  std::string dir = t / "d";
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back(Deliver(dir, "k", kRemovalNow).FilePath);
  Deliver(dir, "later", kRemovalNow.Add(minutes(1)));
  int gate[2], results[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 16; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      ssize_t n = ::read(gate[0], &c, 1);
      (void)n;
      auto r = delivery::Sweep(dir, kRemovalNow);
      std::string report;
      for (const std::string& p : r.removed) report += p + "\n";
      // Small writes to a pipe are atomic; one line per removal.
      for (size_t at = 0; at < report.size();) {
        size_t end = report.find('\n', at) + 1;
        n = ::write(results[1], report.data() + at, end - at);
        at = end;
      }
      ::_exit(r.error ? 1 : 0);
    }
    pids.push_back(pid);
  }
  ::close(results[1]);
  ::close(gate[0]);
  ::close(gate[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(results[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, int> reported;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) ++reported[line];
  EXPECT_EQ(reported.size(), files.size());
  for (const std::string& f : files) EXPECT_EQ(reported[f], 1) << f;
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"later", "later.meta.json"}));
}

// What a record can make a removal delete is bounded by the deliveries directory: a record that does not
// say which file its writer made removes only a name in that directory, another user's record is not
// acted on, and a directory someone else could have filled is not read at all.
TEST(Sweep, RecordsActOnlyWithinTheirDirectoryAndOwner) {
  testutil::TempDir t;
  std::string dir = t / "d";
  ::mkdir(dir.c_str(), 0700);
  testutil::WriteFile(t / "victim", "the user's own");
  testutil::WriteFile(dir + "/inside", "value");
  PutRecord(dir + "/inside.meta.json", PlainRecord(dir + "/inside", kRemovalNow));
  PutRecord(dir + "/out-victim.meta.json", PlainRecord(t / "victim", kRemovalNow));
  PutRecord(dir + "/dotdot.meta.json", PlainRecord(dir + "/..", kRemovalNow));

  auto swept = delivery::Sweep(dir, kRemovalNow);
  EXPECT_EQ(swept.removed, std::vector<std::string>{dir + "/inside"});
  ASSERT_TRUE(swept.error);
  EXPECT_EQ(swept.error->Message(), "refusing to remove " + dir + "/..: it lies outside the deliveries directory and "
                                    "its record does not say which file brev made — brev's file was written "
                                    "2026-03-01T09:00:00Z and due 2026-03-01T10:00:00Z; delete nothing by that path "
                                    "unless you know it is still that file, and to stop tracking it delete its record "
                                    "in " + dir + ": dotdot.meta.json");
  EXPECT_EQ(testutil::ReadFile(t / "victim"), "the user's own");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"dotdot.meta.json", "out-victim.meta.json"}));
  auto again = delivery::Clean(dir, kRemovalNow);
  EXPECT_TRUE(again.removed.empty());
  EXPECT_EQ(testutil::ReadFile(t / "victim"), "the user's own");

  // The same records seen through a link to their directory: nothing is read or removed.
  ASSERT_EQ(::symlink(dir.c_str(), (t / "link").c_str()), 0);
  testutil::WriteFile(dir + "/inside", "value");
  PutRecord(dir + "/inside.meta.json", PlainRecord(dir + "/inside", kRemovalNow));
  auto linked = delivery::Clean(t / "link", kRemovalNow);
  EXPECT_TRUE(linked.removed.empty());
  ASSERT_TRUE(linked.error);
  EXPECT_EQ(linked.error->Message(), "directory " + (t / "link") + " is a symbolic link, which could lead brev's files "
                                     "elsewhere — remove the link (brev makes the directory again)");
  EXPECT_TRUE(testutil::Exists(dir + "/inside"));
  EXPECT_FALSE(delivery::ReapDue(t / "link", kRemovalNow));
  EXPECT_TRUE(testutil::Exists(dir + "/inside"));

  if (::geteuid() != 0) return;  // only root can give a record away
  ::unlink((dir + "/dotdot.meta.json").c_str());
  ::unlink((dir + "/out-victim.meta.json").c_str());
  ASSERT_EQ(::chown((dir + "/inside.meta.json").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  auto foreign = delivery::Clean(dir, kRemovalNow);
  EXPECT_TRUE(foreign.removed.empty());
  ASSERT_TRUE(foreign.error);
  EXPECT_EQ(foreign.error->Message(), "open " + dir + "/inside.meta.json: owned by another user (uid 65534) \u2014 "
                                       "set it aside where it stands: run `mv " + dir + "/inside.meta.json " + dir +
                                       "/inside.meta.json.refused`");
  EXPECT_TRUE(testutil::Exists(dir + "/inside"));
  EXPECT_TRUE(testutil::Exists(dir + "/inside.meta.json"));
}
