/*
 * Plants files and directories that could mislead brev under a temporary config dir, and checks
 * that configdir::Door refuses each with exact words and leaves what they point at untouched. The
 * fixture makes a fresh 0700 directory with a token in it before each of its tests; tables then
 * supply the plants, and the door is driven through reads, locks, writes and removals. Cases that
 * give a file to another uid run only as root and are passed over otherwise. A directory the door
 * has opened stays in use after the call, so a test that swaps the path must call ForgetOpened
 * before the new one is seen.
 */
#include "configdir/configdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../common/tempdir.h"
#include "util/syserr.h"

using namespace brev;
using namespace brev::testutil;

namespace {

// The number also stands written out in the expected messages ("uid 65534"), so a change here has
// to be made there too.
constexpr uid_t kOtherUser = 65534;
const std::string kDash = " \u2014 ";

// Every case here must end at once: a read that waits on a FIFO or drinks /dev/zero would hang the suite,
// so the process is ended by an alarm long before any timeout of the runner.
struct HangGuard {
  // A process has one pending alarm, so each guard starts its own 60 seconds and its destructor
  // cancels them; left pending, the alarm would end a later test.
  HangGuard() { ::alarm(60); }
  ~HangGuard() { ::alarm(0); }
};

// One way to plant a file. `says` is matched as a prefix, so an entry may stop where the text
// begins to depend on the path, as "run `mv " does. `err` is the errno expected, and it also
// decides whether the message begins with "open" or, for EFBIG, "read".
struct Plant {
  std::string kind;
  std::function<void(const std::string& conf, const std::string& path)> make;
  bool needsRoot = false;
  std::string says;  // what the refusal says after "<op> <path>: "
  int err = 0;
};

// A config dir holding a token, and a file planted beside it in every way another user (or a moment of
// carelessness) could leave one.
std::vector<Plant> plants(std::size_t bound) {
  return {
      {"link to a secret of the config dir",
       [](const std::string&, const std::string& p) { ASSERT_EQ(::symlink("token", p.c_str()), 0); }, false,
       "is a symbolic link" + kDash + "move it out of the config dir", ELOOP},
      {"link to /dev/zero",
       [](const std::string&, const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, false,
       "is a symbolic link" + kDash + "move it out of the config dir", ELOOP},
      {"fifo", [](const std::string&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       "not a regular file" + kDash + "move it out of the config dir", EINVAL},
      // Set aside where it stands: a directory of another user's can move nowhere else.
      {"directory", [](const std::string&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false,
       "not a regular file" + kDash + "set it aside where it stands: run `mv ", EINVAL},
      {"another user's file",
       [](const std::string&, const std::string& p) {
         WriteFile(p, "planted");
         // Readable by everyone and writable only by its owner, so the mode gives no ground for
         // refusal and the owner is the one thing left. The chown's gid of -1 leaves the group as
         // it is.
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       true, "owned by another user (uid 65534)" + kDash + "set it aside where it stands: run `mv ", EPERM},
      {"another user's unreadable file",
       [](const std::string&, const std::string& p) {
         WriteFile(p, "planted");
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       true, "owned by another user (uid 65534)" + kDash + "set it aside where it stands: run `mv ", EPERM},
      {"group-writable file",
       [](const std::string&, const std::string& p) {
         WriteFile(p, "x");
         // Set with chmod because a mode given at creation would be cut by the umask. Here only
         // the group's write bit is wrong; the next case does the same for others, with 0606.
         ASSERT_EQ(::chmod(p.c_str(), 0620), 0);
       },
       false, "can be written by other users, who could replace what brev reads" + kDash + "run `chmod 600 ", EPERM},
      {"file others may write",
       [](const std::string&, const std::string& p) {
         WriteFile(p, "x");
         ASSERT_EQ(::chmod(p.c_str(), 0606), 0);
       },
       false, "can be written by other users, who could replace what brev reads" + kDash + "run `chmod 600 ", EPERM},
      {"oversized file",
       [bound](const std::string&, const std::string& p) {
         WriteFile(p, "x");
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
         // Grows the file to one byte over the bound, the smallest size that must be refused: 1025
         // bytes for a bound of 1024.
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(bound) + 1), 0);
       },
       false, "larger than " + std::to_string(bound) + " bytes" + kDash + "move it out of the config dir", EFBIG},
  };
}

// Members are built in this order and destroyed in reverse: door needs conf, conf needs tmp, and
// the directory is removed last, after the alarm is cancelled.
struct ConfigDoor : ::testing::Test {
  TempDir tmp;
  std::string conf = tmp / "conf";
  configdir::Door door{conf};
  HangGuard guard;

  void SetUp() override {
    ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
    WriteFile(conf + "/token", "SECRET-TOKEN");
    // The stream creates the file with 0666 less the umask. Under a umask of 002 that is 0664,
    // which the group may write, and the door would refuse the fixture's own token.
    ASSERT_EQ(::chmod((conf + "/token").c_str(), 0600), 0);
  }
};

}  // namespace

TEST_F(ConfigDoor, EveryPlantedFileIsRefusedByReadsAndLocksAndNamedWithItsFix) {
  constexpr std::size_t kBound = 1024;
  for (const Plant& p : plants(kBound)) {
    if (p.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(p.kind);
    // Every plant takes this same name, so each round has to clear it before the next; remove_all
    // deletes a link itself, not what it points at.
    const std::string path = conf + "/planted";
    p.make(conf, path);
    auto read = door.Read("planted", kBound);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message().find("SECRET"), std::string::npos);
    // An oversized file passes every check made on opening and fails only when it is read; the
    // other plants are turned away at the open.
    const std::string op = p.err == EFBIG ? "read " : "open ";
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(read.error().Message().rfind(op + path + ": " + p.says, 0), 0u) << read.error().Message();
    EXPECT_EQ(util::ErrnoOf(read.error()), p.err);
    EXPECT_FALSE(door.Open("planted", kBound));

    // A lock file planted so is refused at once, never waited on; lock files are small.
    if (p.err != EFBIG) {
      const auto start = std::chrono::steady_clock::now();
      // A lock that took the refusal for a busy holder would wait out its 30 seconds. The limit of
      // 20 below tells the two apart and still leaves room for a slow machine.
      auto lock = door.Lock("planted", std::chrono::seconds(30));
      ASSERT_FALSE(lock);
      EXPECT_FALSE(lock.error().Is(filelock::ErrLockHeld));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    std::filesystem::remove_all(path);
  }
  // The secret it might have led to is as it was.
  EXPECT_EQ(ReadFile(conf + "/token"), "SECRET-TOKEN");
}

TEST_F(ConfigDoor, AFileOfItsOwnIsReadAndALockFileIsMadePrivate) {
  auto read = door.Read("token", 64);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(std::string_view(*read), "SECRET-TOKEN");
  EXPECT_FALSE(door.Read("token", 11));  // one byte short of it
  auto missing = door.Read("nothing", 64);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));

  // The directory "update" does not exist yet: taking the lock makes it, with mode 0700, and then
  // the lock file in it, with 0600.
  auto lock = door.Lock("update/lock", std::chrono::seconds(0));
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(ModeOf(conf + "/update"), 0700);
  EXPECT_EQ(ModeOf(conf + "/update/lock"), 0600);
  // The first lock is still alive in this scope, so the second try meets a holder in its own
  // process, a conflict that POSIX record locks would not report. With no time to wait it must
  // answer at once.
  auto second = door.Lock("update/lock", std::chrono::seconds(0));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(filelock::ErrLockHeld));
}

TEST_F(ConfigDoor, EveryPlantedDirectoryIsRefusedInTheWordsOfTheConfigDir) {
  const std::string upd = conf + "/update";
  // Unlike a Plant's, `says` is the whole message here and is compared for equality.
  struct Case {
    std::string kind;
    std::function<void()> make;
    bool needsRoot;
    std::string says;
  } cases[] = {
      {"link to a directory of the planter's",
       [&] {
         // Private and owned by the user running the test, so nothing but the link itself can be
         // the reason for refusal.
         ASSERT_EQ(::mkdir((tmp / "elsewhere").c_str(), 0700), 0);
         WriteFile(tmp / "elsewhere/state.json", "{}");
         ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), upd.c_str()), 0);
       },
       false,
       "directory " + upd + " is a symbolic link, which could lead brev's files elsewhere" + kDash +
           "remove the link (brev makes the directory again)"},
      {"a file in place of the directory", [&] { WriteFile(upd, "x"); }, false,
       "directory " + upd + " is not a directory" + kDash + "move it out of the config dir (brev makes it again)"},
      {"another user's directory",
       [&] {
         ASSERT_EQ(::mkdir(upd.c_str(), 0755), 0);
         ASSERT_EQ(::chown(upd.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       true,
       "directory " + upd + " belongs to another user (uid 65534)" + kDash + "set it aside where it stands: run `mv " +
           upd + " " + upd + ".refused` (brev makes it again)"},
      {"a directory others may write",
       [&] {
         ASSERT_EQ(::mkdir(upd.c_str(), 0700), 0);
         // mkdir's mode is cut by the umask, so the write bits for group and others need a chmod
         // of their own.
         ASSERT_EQ(::chmod(upd.c_str(), 0777), 0);
       },
       false,
       "directory " + upd + " can be written by other users, who could replace the files brev acts on" + kDash +
           "run `chmod 700 " + upd + "`"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.kind);
    c.make();
    // Each use of the directory: a read below it, making it, opening it, a lock and a write in it.
    auto refusal = [](const auto& r) { return r ? std::string("(accepted)") : r.error().Message(); };
    EXPECT_EQ(refusal(door.Read("update/state.json", 1024)), c.says);
    EXPECT_EQ(refusal(door.MakeDir("update")), c.says);
    EXPECT_EQ(refusal(door.OpenDir("update")), c.says);
    EXPECT_EQ(refusal(door.Lock("update/lock", std::chrono::seconds(0))), c.says);
    EXPECT_EQ(refusal(door.Write("update/notice", ".notice.tmp.*", "hello")), c.says);
    // Exists has no message to give, so a refused directory counts as holding nothing, even in the
    // link case, where state.json does stand at the other end.
    EXPECT_FALSE(door.Exists("update/state.json"));
    // For the link case this takes away only the link, which leaves "elsewhere" in place for the
    // check after the loop.
    std::filesystem::remove_all(upd);
  }
  // Nothing was made or written through the link.
  EXPECT_EQ(List(tmp / "elsewhere"), std::vector<std::string>{"state.json"});
}

TEST_F(ConfigDoor, AWriteReplacesAPlantedLinkAndNeverFollowsIt) {
  WriteFile(tmp / "victim", "victim's");
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (conf + "/server").c_str()), 0);
  // A read of such a link is refused, but a write succeeds because it puts a new file at the name.
  // The victim's unchanged text and the new text under "server" together show that the link is
  // gone.
  ASSERT_TRUE(door.Write("server", ".server.tmp.*", "https://example.test"));
  EXPECT_EQ(ReadFile(tmp / "victim"), "victim's");
  EXPECT_EQ(ReadFile(conf + "/server"), "https://example.test");
  EXPECT_EQ(ModeOf(conf + "/server"), 0600);
  // And a removal takes the link itself away.
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (conf + "/owner").c_str()), 0);
  ASSERT_TRUE(door.Remove("owner"));
  // Exists uses lstat, so a link still standing here would count as existing whatever it points
  // at.
  EXPECT_FALSE(Exists(conf + "/owner"));
  EXPECT_TRUE(Exists(tmp / "victim"));
}

TEST_F(ConfigDoor, TheConfigDirIsCheckedOnTheDirectoryOpenedAndAgainAtEachUse) {
  // The directory has passed its check once before its mode is loosened, so the refusal that
  // follows shows that an earlier pass is not relied on. Once the mode is 0700 again reads work,
  // so a refusal is not remembered either.
  ASSERT_TRUE(door.Check());
  ASSERT_EQ(::chmod(conf.c_str(), 0777), 0);
  auto loose = door.Read("token", 64);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().Message(), "config dir " + conf + " can be written by other users, who could replace its "
                                     "token and keys" + kDash + "run `chmod 700 " + conf + "`");
  EXPECT_FALSE(configdir::Open(conf));
  ASSERT_EQ(::chmod(conf.c_str(), 0700), 0);
  EXPECT_TRUE(door.Read("token", 64));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(conf.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    auto foreign = configdir::Open(conf);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Message(), "config dir " + conf + " belongs to another user (uid 65534)" + kDash +
                                             "set BREVANE_CONFIG_DIR to a directory of your own");
    ASSERT_EQ(::chown(conf.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
}

TEST_F(ConfigDoor, FilesAreOpenedInTheDirectoryThatWasCheckedEvenWhenItsPathIsSwapped) {
  // This check makes the door open the directory before the rename. Without it the first read
  // would open whatever stands at the path by then and return "SWAPPED".
  ASSERT_TRUE(door.Check());
  // The checked directory is moved away and another put at its path: the door still reads the one it checked.
  ASSERT_EQ(::rename(conf.c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
  WriteFile(conf + "/token", "SWAPPED");
  auto read = door.Read("token", 64);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(std::string_view(*read), "SECRET-TOKEN");
  // Forgotten, the door opens what stands at the path now.
  configdir::ForgetOpened();
  // ForgetOpened takes no door, yet this door now opens the path afresh: the opened directory is
  // remembered outside the Door object.
  EXPECT_EQ(std::string_view(*door.Read("token", 64)), "SWAPPED");
}

TEST(ConfigDoorMissing, AConfigDirStillToBeMadeReadsAsEmptyAndIsMadeByTheFirstWrite) {
  TempDir tmp;
  configdir::Door door{tmp / "a/b/conf"};
  // A missing config dir is no error to Open. The read reports "not exist" and the removal
  // succeeds, and none of these calls may create the directory, which is checked just before the
  // write.
  ASSERT_TRUE(configdir::Open(door.Dir));
  auto read = door.Read("token", 64);
  ASSERT_FALSE(read);
  EXPECT_TRUE(util::IsNotExist(read.error()));
  EXPECT_FALSE(door.Exists("token"));
  EXPECT_TRUE(door.Remove("token"));
  EXPECT_FALSE(Exists(door.Dir));
  // The first write has to make all three missing levels, a, b and conf; the mode is checked on
  // the last.
  ASSERT_TRUE(door.Write("token", ".token.tmp.*", "t"));
  EXPECT_EQ(ModeOf(door.Dir), 0700);
  EXPECT_EQ(ReadFile(door.Path("token")), "t");
  EXPECT_EQ(door.Path("update/state.json"), tmp / "a/b/conf/update/state.json");
}
