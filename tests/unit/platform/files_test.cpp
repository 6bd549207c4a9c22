#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "../common/tempdir.h"
#include "platform/checkedopen.h"
#include "util/syserr.h"

using namespace brev;

namespace {

// A user id that is not this process's (nobody's, or root's for an unprivileged run).
uid_t otherUser() { return ::geteuid() == 0 ? 65534 : 0; }

}  // namespace

// What a planted file can do to a read of a file the user names: follow a link to a device, hang on a FIFO,
// or flood memory. Each is refused with a message naming the path, and keeps the errno that tells a missing
// file from the rest.
TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string message;  // after the path
    int err;
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       ": is a symbolic link", ELOOP},
      {"link to a regular file",
       [&](const std::string& p) {
         testutil::WriteFile(dir / "real", "tok");
         ASSERT_EQ(::symlink((dir / "real").c_str(), p.c_str()), 0);
       },
       ": is a symbolic link", ELOOP},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file", EINVAL},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, ": not a regular file",
       EINVAL},
      {"one byte over the limit", [](const std::string& p) { testutil::WriteFile(p, std::string(64 * 1024 + 1, 'a')); },
       ": larger than 65536 bytes", EFBIG},
      {"a sparse file of 300 MB",
       [](const std::string& p) {
         testutil::WriteFile(p, "x");
         ASSERT_EQ(::truncate(p.c_str(), off_t{300} << 20), 0);
       },
       ": larger than 65536 bytes", EFBIG},
      {"missing", [](const std::string&) {}, ": no such file or directory", ENOENT},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / ("f" + std::to_string(i++));
    c.make(path);
    auto got = platform::ReadRegularFile(path, platform::kMaxStateFile);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), (c.err == EFBIG ? "read " : "open ") + path + c.message);
    EXPECT_EQ(util::ErrnoOf(got.error()), c.err);
  }
}

// The limit holds exactly, below, at and across the sizes the buffer grows through.
TEST(ReadRegularFile, TakesAFileAtTheLimitAndRefusesOneByteMore) {
  testutil::TempDir dir;
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{10000}}) {
    SCOPED_TRACE(limit);
    std::string at(limit, 'a');
    if (limit > 0) at.back() = 'z';
    testutil::WriteFile(dir / "at", at);
    testutil::WriteFile(dir / "over", at + "b");
    auto got = platform::ReadRegularFile(dir / "at", limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, at);
    auto over = platform::ReadRegularFile(dir / "over", limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), "read " + (dir / "over") + ": larger than " + std::to_string(limit) + " bytes");
  }
}

TEST(InspectDir, ReportsOwnerModeAndAbsence) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "conf").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((dir / "conf").c_str(), 0750), 0);
  auto there = platform::InspectDir(dir / "conf");
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->exists);
  EXPECT_TRUE(there->isDir);
  EXPECT_EQ(there->uid, ::geteuid());
  EXPECT_EQ(there->mode, 0750u);
  auto missing = platform::InspectDir(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
}

// A directory the program makes inside the config dir is refused as the config dir is, and also when a
// link stands in its place: whoever could change it could plant the files the program acts on.
TEST(CheckStateDir, RefusesWhatSomeoneElseCouldChange) {
  testutil::TempDir t;
  const std::string dir = t / "deliveries";
  const std::string link = t / "link";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  const std::string loose = "directory " + dir + " can be written by other users, who could replace the files brev "
                            "acts on — run `chmod 700 " + dir + "`";
  const std::string linked = "directory " + link + " is a symbolic link, which could lead brev's files elsewhere — "
                             "remove the link (brev makes the directory again)";
  struct Case {
    std::string path;
    mode_t mode;
    platform::StateDir which;
    std::string error;  // empty: accepted
  } cases[] = {
      {dir, 0700, platform::StateDir::Inside, ""},
      {dir, 0755, platform::StateDir::Inside, ""},
      {dir, 0770, platform::StateDir::Inside, loose},
      {dir, 0703, platform::StateDir::Inside, loose},
      {link, 0700, platform::StateDir::Inside, linked},
      {link + "/", 0700, platform::StateDir::Inside, linked},
      {link, 0700, platform::StateDir::ConfigDir, ""},  // a person may keep the config dir behind a link
      {t / "missing", 0700, platform::StateDir::Inside, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto st = platform::CheckStateDir(c.path, c.which);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    struct stat after {};
    ASSERT_EQ(::stat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode) << "modes are never changed";
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), otherUser(), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(platform::CheckStateDir(dir, platform::StateDir::Inside).error().Message(),
              "directory " + dir + " belongs to another user (uid 65534) — set it aside where it stands: run `mv " +
                  dir + " " + dir + ".refused` (brev makes it again)");
  }
}

// The way to the config dir: a directory on it that others may write, and that is not sticky, is refused with a
// fix that works when followed (this user's own directory: take the others' write away); a sticky one, a link of
// this user's and the part still to be made pass.
TEST(CheckRootWay, RefusesADirectoryOnTheWayThatOthersMayWrite) {
  testutil::TempDir t;
  const std::string shared = t / "shared";
  const std::string conf = shared + "/conf";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(conf.c_str(), (t / "mine").c_str()), 0);
  const std::string refusal = ": the directory " + shared + " on its way can be written by other users, who could "
                              "replace what lies below it — run `chmod go-w " + shared + "`";
  for (mode_t mode : {0777, 0770, 01777, 0755}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
    const bool open = (mode & 022) != 0 && (mode & S_ISVTX) == 0;
    for (const std::string& given : {conf, t / "mine", conf + "/still/to/make"}) {
      auto st = platform::CheckRootWay(given);
      if (!open) {
        EXPECT_TRUE(st) << st.error().Message();
        continue;
      }
      ASSERT_FALSE(st) << given;
      EXPECT_EQ(st.error().Message(), "config dir " + given + refusal);
      EXPECT_EQ(util::ErrnoOf(st.error()), EPERM);
    }
  }
}
