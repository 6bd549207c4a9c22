/*
 * Checks the calls that act on a directory entry by an open parent directory plus a name, instead
 * of by a full path. The usual order is to note a file's identity, open its parent with
 * OpenParent, then hand the descriptor, name and identity to RemoveEntryIfSame, which unlinks the
 * entry if it still is that file. The tests change the tree between those steps to show that a
 * replaced entry or a swapped directory is not acted on. Setting a directory aside, creating a
 * file and the text form of an identity are covered as well.
 */
#include "platform/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "../common/tempdir.h"
#include "util/syserr.h"

using namespace brev;
using platform::EntryRemoval;

namespace {

// Uses lstat, so a symbolic link yields its own identity and not that of its target.
platform::FileID idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return platform::IDOf(st);
}

}  // namespace

// Whatever stands at the name now, only the very file (or empty directory) the caller made is removed;
// anything else is left as it is and said so.
TEST(RemoveEntryIfSame, RemovesOnlyTheFileItWasGiven) {
  struct Case {
    std::string name;
    // Makes what stands at dir/"f" when the removal comes, given the identity of the file made first.
    std::function<void(const std::string& dir)> change;
    // Missing and Replaced are ordinary results, not errors: the call succeeds in each of these
    // cases.
    EntryRemoval want;
    bool fileLeft;  // whether the entry "f" is still there afterwards
  };
  const std::vector<Case> cases = {
      {"the same file", [](const std::string&) {}, EntryRemoval::Removed, false},
      {"gone", [](const std::string& d) { ASSERT_EQ(::unlink((d + "/f").c_str()), 0); }, EntryRemoval::Missing, false},
      {"another file in its place",
       [](const std::string& d) {
         // Moved away rather than deleted: while the old file exists its inode number stays taken,
         // so the new file cannot get the same identity by chance.
         ASSERT_EQ(::rename((d + "/f").c_str(), (d + "/moved").c_str()), 0);
         testutil::WriteFile(d + "/f", "theirs");
       },
       EntryRemoval::Replaced, true},
      {"a link to it in its place",
       [](const std::string& d) {
         ASSERT_EQ(::rename((d + "/f").c_str(), (d + "/moved").c_str()), 0);
         // The link leads to the very file whose identity was noted, so a check that followed
         // links would wrongly match.
         ASSERT_EQ(::symlink((d + "/moved").c_str(), (d + "/f").c_str()), 0);
       },
       EntryRemoval::Replaced, true},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    testutil::WriteFile(t / "f", "mine");
    platform::FileID id = idOf(t / "f");
    c.change(t.path);
    auto parent = platform::OpenParent(t / "f");
    ASSERT_TRUE(parent) << parent.error().Message();
    EXPECT_EQ(parent->name, "f");
    auto r = platform::RemoveEntryIfSame(parent->fd.fd, parent->name, id, t / "f");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
    EXPECT_EQ(testutil::Exists(t / "f"), c.fileLeft) << c.name;
    // Exists just in the two cases that rename the file; it must survive with its content.
    if (testutil::Exists(t / "moved")) {
      EXPECT_EQ(testutil::ReadFile(t / "moved"), "mine") << c.name;
    }
  }
}

TEST(RemoveEntryIfSame, RemovesAnEmptyDirectoryAndReportsOneThatIsNot) {
  testutil::TempDir t;
  ASSERT_EQ(::mkdir((t / "d").c_str(), 0700), 0);
  platform::FileID id = idOf(t / "d");
  auto parent = platform::OpenParent(t / "d");
  ASSERT_TRUE(parent);
  // Adding a file does not change the directory's identity, so the removal gets past that check
  // and fails because the directory is not empty.
  testutil::WriteFile(t / "d/x", "x");
  auto full = platform::RemoveEntryIfSame(parent->fd.fd, "d", id, t / "d");
  ASSERT_FALSE(full);
  EXPECT_EQ(util::ErrnoOf(full.error()), ENOTEMPTY);
  ASSERT_EQ(::unlink((t / "d/x").c_str()), 0);
  // The same descriptor and identity still serve after the failed attempt, which left the
  // directory in place.
  auto empty = platform::RemoveEntryIfSame(parent->fd.fd, "d", id, t / "d");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, EntryRemoval::Removed);
  EXPECT_FALSE(testutil::Exists(t / "d"));
}

// The directory is looked up once: a directory on the path swapped for a link to another directory after
// the open sends neither the check nor the removal there.
TEST(RemoveEntryIfSame, ADirectorySwappedForALinkAfterTheOpenChangesNothing) {
  testutil::TempDir t;
  ASSERT_EQ(::mkdir((t / "shared").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "victim").c_str(), 0700), 0);
  testutil::WriteFile(t / "shared/key", "mine");
  testutil::WriteFile(t / "victim/key", "theirs");
  platform::FileID id = idOf(t / "shared/key");
  auto parent = platform::OpenParent(t / "shared/key");
  ASSERT_TRUE(parent);
  // The open descriptor follows the directory to its new name "real", while the path "shared/key"
  // now leads to the victim's file.
  ASSERT_EQ(::rename((t / "shared").c_str(), (t / "real").c_str()), 0);
  ASSERT_EQ(::symlink((t / "victim").c_str(), (t / "shared").c_str()), 0);
  auto r = platform::RemoveEntryIfSame(parent->fd.fd, parent->name, id, t / "shared/key");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, EntryRemoval::Removed);
  EXPECT_FALSE(testutil::Exists(t / "real/key"));
  EXPECT_EQ(testutil::ReadFile(t / "victim/key"), "theirs");
}

TEST(OpenParent, NeedsAnEntryNameAndAnExistingDirectory) {
  testutil::TempDir t;
  // None of these ends in a usable entry name: they are empty, end in a slash, or end in "." or
  // "..".
  for (const std::string& bad : std::vector<std::string>{"", "/", t.path + "/", t.path + "/.", t.path + "/.."}) {
    auto p = platform::OpenParent(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(util::ErrnoOf(p.error()), EINVAL) << bad;
  }
  auto missing = platform::OpenParent(t / "none/f");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  // The parent here is the root itself, so cutting at the last slash must give "/" and not an
  // empty path.
  auto root = platform::OpenParent("/etc");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "etc");
  EXPECT_EQ(idOf("/"), *platform::IDOfFd(root->fd.fd, "/"));
}

// A directory in brev's place moves to the first free name beside it, with what it holds; nothing else moves.
TEST(SetAsideDir, MovesOnlyADirectoryToAFreeNameBesideIt) {
  testutil::TempDir t;
  ASSERT_EQ(::mkdir((t / "guard").c_str(), 0755), 0);
  testutil::WriteFile(t / "guard/x", "planted");
  ASSERT_EQ(::mkdir((t / "guard.refused").c_str(), 0700), 0);  // taken already
  auto parent = platform::OpenParent(t / "guard");
  ASSERT_TRUE(parent);
  auto aside = platform::SetAsideDir(parent->fd.fd, "guard", t / "guard");
  ASSERT_TRUE(aside) << aside.error().Message();
  // The plain ".refused" suffix counts as the first try, so numbering starts at 2.
  EXPECT_EQ(*aside, "guard.refused-2");
  EXPECT_FALSE(testutil::Exists(t / "guard"));
  EXPECT_EQ(testutil::ReadFile(t / "guard.refused-2/x"), "planted");

  testutil::WriteFile(t / "file", "mine");
  // A file under the given name is refused with ENOTDIR and stays where it is, with its content.
  auto file = platform::SetAsideDir(parent->fd.fd, "file", t / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(util::ErrnoOf(file.error()), ENOTDIR);
  EXPECT_EQ(testutil::ReadFile(t / "file"), "mine");
}

TEST(CreateFileAt, CreatesWithTheExactModeAndNeverThroughALink) {
  testutil::TempDir t;
  auto parent = platform::OpenParent(t / "f");
  ASSERT_TRUE(parent);
  // Under this umask a plain open with 0440 would give 0400, so finding 0440 below proves the mode
  // is set regardless of the umask.
  mode_t old = ::umask(077);
  auto fd = platform::CreateFileAt(parent->fd.fd, "f", 0440, t / "f");
  ::umask(old);
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::stat((t / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);

  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  // The link dangles, so a create that followed it would make "target"; EEXIST and the missing
  // target show that it was not followed.
  auto viaLink = platform::CreateFileAt(parent->fd.fd, "link", 0600, t / "link");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(util::ErrnoOf(viaLink.error()), EEXIST);
  EXPECT_FALSE(testutil::Exists(t / "target"));
}

TEST(FileID, TextForm) {
  EXPECT_EQ(platform::FormatFileID({2049, 1234}), "2049:1234");
  auto back = platform::ParseFileID("2049:1234");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (platform::FileID{2049, 1234}));
  // Both numbers must be plain digits with nothing before, between or after them. Signs and
  // spaces, which strtoul would take, are refused, and so is the last value, which does not fit in
  // 64 bits.
  for (std::string_view bad : {"", ":", "1:", ":2", "1:2:3", "+1:2", "1: 2", "x:2", "1:99999999999999999999999"}) {
    EXPECT_FALSE(platform::ParseFileID(bad)) << bad;
  }
}
