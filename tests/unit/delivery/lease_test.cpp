#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "helpers.h"

using namespace brev;
using namespace brev::deliverytest;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

const util::Time kLeaseNow = At("2026-03-01T10:00:00Z");

util::Time ModTime(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return util::Time{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0};
}

// A lease file as another holder left it, refreshed `age` before kLeaseNow.
void PlantLease(const std::string& dir, const std::string& content, util::Duration age) {
  testutil::WriteFileIn(dir, "reaper-v2.lock", content);
  util::Time at = kLeaseNow.Add(-age);
  struct timespec ts[2] = {{at.sec, at.nsec}, {at.sec, at.nsec}};
  ::utimensat(AT_FDCWD, (dir + "/reaper-v2.lock").c_str(), ts, 0);
}

}  // namespace

TEST(ArmReaper, TakesAFreeLease) {
  testutil::TempDir t;
  std::string dir = t / "c/deliveries";
  auto lease = delivery::ArmReaper(dir, kLeaseNow);
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_TRUE(*lease);
  EXPECT_EQ((*lease)->Dir, dir);
  EXPECT_EQ((*lease)->Token.size(), 16u);
  EXPECT_EQ(testutil::ReadFile(dir + "/reaper-v2.lock"), (*lease)->Token + "\n");
  EXPECT_EQ(testutil::ModeOf(dir + "/reaper-v2.lock"), 0600);
  EXPECT_EQ(testutil::ModeOf(dir), 0700);
  EXPECT_TRUE(ModTime(dir + "/reaper-v2.lock").Equal(kLeaseNow));
}

TEST(ArmReaper, LiveLeaseIsLeftAndStaleOneTakenOver) {
  struct Case {
    util::Duration age;
    bool taken;
  } cases[] = {{seconds(179), false}, {seconds(180), true}, {minutes(30), true}};
  for (const Case& c : cases) {
    testutil::TempDir t;
    const std::string dir = t / "deliveries";
    ::mkdir(dir.c_str(), 0700);
    PlantLease(dir, "aaaaaaaaaaaaaaaa\n", c.age);
    auto lease = delivery::ArmReaper(dir, kLeaseNow);
    ASSERT_TRUE(lease) << lease.error().Message();
    EXPECT_EQ(lease->has_value(), c.taken) << c.age.count();
    if (c.taken) {
      EXPECT_EQ(testutil::ReadFile(dir + "/reaper-v2.lock"), (*lease)->Token + "\n");
      EXPECT_TRUE(ModTime(dir + "/reaper-v2.lock").Equal(kLeaseNow));
      // The old holder has lost it.
      EXPECT_FALSE((delivery::Lease{dir, "aaaaaaaaaaaaaaaa"}.Hold(kLeaseNow)));
    } else {
      EXPECT_EQ(testutil::ReadFile(dir + "/reaper-v2.lock"), "aaaaaaaaaaaaaaaa\n");
    }
    EXPECT_EQ(testutil::List(dir), std::vector<std::string>{"reaper-v2.lock"}) << "no side file left";
  }
}

TEST(Lease, HoldAndReleaseOnlyWithItsOwnToken) {
  testutil::TempDir t;
  // Written by hand with CR LF and blanks around the token: still that token's.
  PlantLease(t.path, "  0123456789abcdef\r\n", seconds(30));
  delivery::Lease mine{t.path, "0123456789abcdef"};
  delivery::Lease other{t.path, "fedcba9876543210"};
  EXPECT_TRUE(mine.Hold(kLeaseNow.Add(seconds(5))));
  EXPECT_TRUE(ModTime(mine.path()).Equal(kLeaseNow.Add(seconds(5))));
  EXPECT_FALSE(other.Hold(kLeaseNow));
  EXPECT_TRUE(other.Release());
  EXPECT_TRUE(testutil::Exists(mine.path()));
  EXPECT_TRUE(mine.Release());
  EXPECT_FALSE(testutil::Exists(mine.path()));
  EXPECT_FALSE(mine.Hold(kLeaseNow));
  EXPECT_TRUE(mine.Release()) << "a lease already gone is no error";
}

TEST(ReapDue, RemovesDueRecordsAndFindsTheNextExpiry) {
  testutil::TempDir t;
  std::string dir = t / "d";
  auto due = Deliver(dir, "due", kLeaseNow);
  Deliver(dir, "soon", kLeaseNow.Add(seconds(10)));
  Deliver(dir, "later", kLeaseNow.Add(minutes(5)));
  Deliver(dir, "kept", std::nullopt);
  testutil::WriteFile(dir + "/broken.meta.json", "{");
  auto next = delivery::ReapDue(dir, kLeaseNow);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_TRUE(*next);
  EXPECT_TRUE((*next)->Equal(kLeaseNow.Add(seconds(10))));
  EXPECT_FALSE(testutil::Exists(due.FilePath));
  EXPECT_TRUE(testutil::Exists(dir + "/broken.meta.json")) << "left for the command sweeps to report";

  auto none = delivery::ReapDue(t / "missing", kLeaseNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Lease, HandOffTakesTheLeaseAgainWhenWorkAppeared) {
  testutil::TempDir t;
  std::string dir = t / "d";
  auto lease = *delivery::ArmReaper(dir, kLeaseNow);
  ASSERT_TRUE(lease);
  auto idle = lease->HandOff(kLeaseNow);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_FALSE(testutil::Exists(dir + "/reaper-v2.lock"));

  lease = *delivery::ArmReaper(dir, kLeaseNow);
  // Written while the reaper was leaving: the hand-off finds it and keeps watching.
  Deliver(dir, "k", kLeaseNow.Add(seconds(30)));
  auto again = lease->HandOff(kLeaseNow);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again);
  EXPECT_NE((*again)->Token, lease->Token);
  EXPECT_TRUE((*again)->Hold(kLeaseNow));
}

// A lease that is not brev's own never stops the reaper: whatever another user planted at the lease's name
// (a link, a FIFO, their own file, a file others may write, a flood), and a lease dated further ahead than
// one staleness window, is taken over at once; nothing it points to is read or touched.
TEST(ArmReaper, ALeaseThatIsNotBrevsOwnIsTakenOver) {
  struct Case {
    std::string kind;
    std::function<void(const std::string& dir, const std::string& lease)> plant;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"link to a file of the victim's",
       [](const std::string& dir, const std::string& lease) {
         testutil::WriteFile(dir + "/../victim", "aaaaaaaaaaaaaaaa\n");
         ASSERT_EQ(::symlink("../victim", lease.c_str()), 0);
       }},
      {"fifo", [](const std::string&, const std::string& lease) { ASSERT_EQ(::mkfifo(lease.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::string&, const std::string& lease) { ASSERT_EQ(::symlink("/dev/zero", lease.c_str()), 0); }},
      {"another user's fresh lease",
       [](const std::string& dir, const std::string& lease) {
         PlantLease(dir, "aaaaaaaaaaaaaaaa\n", seconds(1));
         ASSERT_EQ(::chown(lease.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       true},
      {"a fresh lease others may write",
       [](const std::string& dir, const std::string& lease) {
         PlantLease(dir, "aaaaaaaaaaaaaaaa\n", seconds(1));
         ASSERT_EQ(::chmod(lease.c_str(), 0666), 0);
       }},
      {"a lease dated a day ahead",
       [](const std::string& dir, const std::string&) {
         PlantLease(dir, "aaaaaaaaaaaaaaaa\n", -std::chrono::hours(24));
       }},
  };
  ::alarm(60);  // a lease read through a FIFO or from /dev/zero would hang here
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.kind);
    testutil::TempDir t;
    const std::string dir = t / "c/deliveries";
    ASSERT_EQ(::mkdir((t / "c").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    c.plant(dir, dir + "/reaper-v2.lock");
    auto lease = delivery::ArmReaper(dir, kLeaseNow);
    ASSERT_TRUE(lease) << lease.error().Message();
    ASSERT_TRUE(*lease) << "the reaper runs";
    EXPECT_EQ(testutil::ReadFile(dir + "/reaper-v2.lock"), (*lease)->Token + "\n");
    EXPECT_EQ(testutil::ModeOf(dir + "/reaper-v2.lock"), 0600);
    if (testutil::Exists(t / "c/victim")) {
      EXPECT_EQ(testutil::ReadFile(t / "c/victim"), "aaaaaaaaaaaaaaaa\n");
    }
  }
  ::alarm(0);
}

// A holder a little ahead on the clock (a reaper that refreshed a moment ago by a clock that runs ahead) still
// holds a live lease.
TEST(ArmReaper, ALeaseRefreshedWithinAWindowAheadIsLive) {
  testutil::TempDir t;
  const std::string dir = t / "deliveries";
  ::mkdir(dir.c_str(), 0700);
  PlantLease(dir, "aaaaaaaaaaaaaaaa\n", -seconds(60));
  auto lease = delivery::ArmReaper(dir, kLeaseNow);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_FALSE(*lease);
}
