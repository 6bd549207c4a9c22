/*
 * Exercises the atomicfile functions on real temporary directories, checking content, permission
 * bits and directory listings after successes, injected errors and killed writers. Failures are
 * injected through the global atomicfile::testFaultHook, which is given a Step and either returns
 * an errno value or kills the process. The step to act on is passed to the hook functions through
 * file-level variables, so a test must set that variable before a write starts and clear the hook
 * afterwards. Crash tests run the writer in a child process, and the parent then inspects what is
 * left on disk.
 */
#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "../common/tempdir.h"
#include "util/syserr.h"

using namespace brev;
using namespace brev::testutil;
using atomicfile::Step;

namespace {

// An empty string counts as a failure, so a temporary name whose star was replaced by nothing does
// not pass.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A failing ASSERT returns from the test at once; the destructor still clears the global hook
// then, so later tests do not inherit the fault.
struct HookReset {
  ~HookReset() { atomicfile::testFaultHook = nullptr; }
};

// Read by failWith: the hook is a plain function that receives only the step, so the chosen one
// has to live outside it.
Step failAt;
int failWith(Step s) { return s == failAt ? EIO : 0; }
Step killAt;
int killHere(Step s) {
  // SIGKILL cannot be caught, so no destructor or error path runs and the disk stays just as it
  // was at this step.
  if (s == killAt) ::raise(SIGKILL);
  return 0;
}

}  // namespace

TEST(AtomicFile, TempNames) {
  std::string a = atomicfile::TempName(".repeat-guard.tmp.");
  ASSERT_EQ(a.rfind(".repeat-guard.tmp.", 0), 0u);
  // The prefix is 18 characters long. With no star in the pattern, the digits go at the end.
  EXPECT_TRUE(allDigits(a.substr(18))) << a;
  std::string b = atomicfile::TempName(".record-*.tmp");
  ASSERT_EQ(b.rfind(".record-", 0), 0u);
  ASSERT_TRUE(b.ends_with(".tmp"));
  // ".record-" takes 8 characters and ".tmp" takes 4, so the digits between them number size minus
  // 12.
  EXPECT_TRUE(allDigits(b.substr(8, b.size() - 12))) << b;
  // Only the last star is replaced.
  std::string c = atomicfile::TempName("a*b*");
  EXPECT_EQ(c.rfind("a*b", 0), 0u);
  EXPECT_NE(atomicfile::TempName("x"), atomicfile::TempName("x"));
}

TEST(AtomicFile, DirOf) {
  EXPECT_EQ(atomicfile::DirOf("/a/b/c"), "/a/b");
  EXPECT_EQ(atomicfile::DirOf("/c"), "/");
  EXPECT_EQ(atomicfile::DirOf("c"), ".");
  // A run of slashes before the last component is dropped whole, while "/c" above keeps its single
  // slash because that is the root.
  EXPECT_EQ(atomicfile::DirOf("a//c"), "a");
}

TEST(AtomicFile, WritesAndReplacesWithTheModeAndNoTemporaryLeft) {
  TempDir d;
  std::string target = d / "token";
  ASSERT_TRUE(atomicfile::Write(target, ".token.tmp.*", "first", 0600));
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_EQ(ModeOf(target), 0600);
  // The second write differs in length and mode, showing that the mode comes from this call and
  // not from the file being replaced.
  ASSERT_TRUE(atomicfile::Write(target, ".token.tmp.*", "second, longer", 0640));
  EXPECT_EQ(ReadFile(target), "second, longer");
  EXPECT_EQ(ModeOf(target), 0640);
  ASSERT_TRUE(atomicfile::WriteUnsynced(target, ".token.tmp.", "", 0600));
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(List(d.path), std::vector<std::string>{"token"});
}

TEST(AtomicFile, MissingDirectoryFailsAndCreatesNothing) {
  TempDir d;
  auto st = atomicfile::Write(d / "nope/token", ".token.tmp.*", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::IsNotExist(st.error())) << st.error().Message();
  // The empty listing shows that Write does not create the missing parent.
  EXPECT_TRUE(List(d.path).empty());
}

TEST(AtomicFile, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir d;
  // A directory at the target lets the temporary file be written but makes the rename fail, since
  // a regular file cannot replace a directory.
  ASSERT_EQ(::mkdir((d / "target").c_str(), 0700), 0);
  WriteFile(d / "target/inside", "kept");
  auto st = atomicfile::Write(d / "target", ".t.tmp.*", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(util::ErrnoOf(st.error()), EISDIR) << st.error().Message();
  EXPECT_EQ(List(d.path), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadFile(d / "target/inside"), "kept");
}

TEST(AtomicFile, FailureAfterCreationRemovesTheTemporary) {
  HookReset reset;
  // Renamed and DirSynced are left out: from the rename on, the target already holds the new
  // content, so "old" could not be expected.
  for (Step s : {Step::Created, Step::Written, Step::Synced, Step::Closed}) {
    TempDir d;
    WriteFile(d / "f", "old");
    failAt = s;
    atomicfile::testFaultHook = failWith;
    auto st = atomicfile::Write(d / "f", ".f.tmp.*", "new", 0600);
    atomicfile::testFaultHook = nullptr;
    ASSERT_FALSE(st);
    EXPECT_EQ(util::ErrnoOf(st.error()), EIO);
    EXPECT_EQ(ReadFile(d / "f"), "old");
    EXPECT_EQ(List(d.path), std::vector<std::string>{"f"}) << static_cast<int>(s);
  }
}

TEST(AtomicFile, WriteNewNeverReplaces) {
  TempDir d;
  ASSERT_TRUE(atomicfile::WriteNew(d / "held", ".held.tmp.", "first", 0600));
  EXPECT_EQ(ModeOf(d / "held"), 0600);
  auto st = atomicfile::WriteNew(d / "held", ".held.tmp.", "second", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(util::ErrnoOf(st.error()), EEXIST);
  EXPECT_EQ(ReadFile(d / "held"), "first");
  // The refused second write must also clean up its own temporary file.
  EXPECT_EQ(List(d.path), std::vector<std::string>{"held"});
}

TEST(AtomicFile, WriteFreshMakesANewPrivateFileEachTime) {
  TempDir d;
  // A file named exactly like the pattern without its star must neither be reused nor overwritten.
  WriteFile(d / "staged", "other");
  auto a = atomicfile::WriteFresh(d.path, "staged*", ".staged.tmp.*", "key one");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = atomicfile::WriteFresh(d.path, "staged*", ".staged.tmp.*", "key two");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(a->rfind(d / "staged", 0), 0u) << *a;
  EXPECT_TRUE(allDigits(a->substr((d / "staged").size()))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ReadFile(*a), "key one");
  EXPECT_EQ(ReadFile(*b), "key two");
  EXPECT_EQ(ModeOf(*a), 0600);
  EXPECT_EQ(ReadFile(d / "staged"), "other");
  // The three entries are "staged" and the two fresh files, so no temporary file remains.
  EXPECT_EQ(List(d.path).size(), 3u);

  auto missing = atomicfile::WriteFresh(d / "nope", "staged*", ".staged.tmp.*", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error())) << missing.error().Message();
}

// The one maker of new files: exclusive, exactly its mode whatever the umask (unless told to leave the
// umask's bits), never through a symbolic link planted at its name, a fresh name for every temporary file.
TEST(AtomicFile, NewFilesAreExclusivePrivateAndNeverReachedThroughALink) {
  TempDir d;
  WriteFile(d / "victim", "kept");
  ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "absent").c_str(), (d / "dangling").c_str()), 0);
  struct UmaskReset {
    // This umask strips owner write as well as all group and other bits, so a mode merely passed
    // to open would come out wrong. The destructor restores the old value even when an ASSERT
    // leaves the test early.
    mode_t old = ::umask(0277);
    ~UmaskReset() { ::umask(old); }
  } umaskReset;

  auto fd = atomicfile::CreateNew(d / "new");
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(ModeOf(d / "new"), 0600);
  ASSERT_EQ(::write(fd->fd, "x", 1), 1);
  auto lax = atomicfile::CreateNew(d / "lax", 0600, atomicfile::Perm::LessUmask);
  ASSERT_TRUE(lax) << lax.error().Message();
  // 0600 with the bits of 0277 removed is 0400.
  EXPECT_EQ(ModeOf(d / "lax"), 0400);

  // Exclusive creation fails on a name that exists in any form. The dangling link is the telling
  // case: following it would create "absent", which is checked below.
  for (const char* taken : {"new", "link", "dangling"}) {
    auto again = atomicfile::CreateNew(d / taken);
    ASSERT_FALSE(again) << taken;
    EXPECT_EQ(util::ErrnoOf(again.error()), EEXIST) << again.error().Message();
  }
  EXPECT_EQ(ReadFile(d / "new"), "x");
  EXPECT_EQ(ReadFile(d / "victim"), "kept");
  EXPECT_FALSE(Exists(d / "absent"));

  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto tmp = atomicfile::CreateTemp(d.path, ".part-*.tmp");
    ASSERT_TRUE(tmp) << tmp.error().Message();
    EXPECT_EQ(atomicfile::DirOf(tmp->path), d.path);
    EXPECT_EQ(ModeOf(tmp->path), 0600);
    names.insert(tmp->path);
  }
  // The set merges duplicates, so a size of 50 means that no name was repeated.
  EXPECT_EQ(names.size(), 50u);
  auto missing = atomicfile::CreateTemp(d / "nope", ".part-*.tmp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error())) << missing.error().Message();
}

// A writer killed at any step leaves the old content or the whole new one, never a torn or empty file.
TEST(AtomicFile, KilledWriterLeavesOldOrNewFile) {
  HookReset reset;
  struct Case {
    Step step;
    // Whether the target already has the new content when the writer dies at this step.
    bool renamed;
  };
  for (Case c : {Case{Step::Created, false}, Case{Step::Written, false}, Case{Step::Synced, false},
                 Case{Step::Closed, false}, Case{Step::Renamed, true}, Case{Step::DirSynced, true}}) {
    TempDir d;
    std::string target = d / "claim.json";
    WriteFile(target, "old content");
    int status = InChild([&] {
      killAt = c.step;
      atomicfile::testFaultHook = killHere;
      (void)atomicfile::Write(target, ".claim.json.tmp.*", "new content", 0600);
      return 0;
    });
    // If Write never reached the step, the child would finish normally and this would fail, so the
    // check also proves that each step is reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(c.step);
    EXPECT_EQ(ReadFile(target), c.renamed ? "new content" : "old content") << static_cast<int>(c.step);
    // At most the one temporary file stays behind, under its temporary name, never readable by others.
    auto names = List(d.path);
    std::size_t temps = 0;
    for (const auto& n : names) {
      if (n.rfind(".claim.json.tmp.", 0) == 0) {
        ++temps;
        // Masking with 077 keeps the group and other bits, which must all be clear even on a
        // leftover from the Created step.
        EXPECT_EQ(ModeOf(d / n) & 077, 0) << n;
      }
    }
    // Before the rename the dead writer's temporary file remains; the rename turns it into the
    // target, leaving none.
    EXPECT_EQ(temps, c.renamed ? 0u : 1u) << static_cast<int>(c.step);
  }
}

// The same with the kill landing at random moments of a writer that rewrites the file in a loop.
TEST(AtomicFile, RandomlyKilledWriterNeverTearsTheFile) {
  TempDir d;
  std::string target = d / "state";
  // Different letters and lengths make a mixed or truncated file unequal to both strings.
  const std::string a(256 * 1024, 'a'), b(192 * 1024, 'b');
  ASSERT_TRUE(atomicfile::Write(target, ".state.tmp.", a, 0600));
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no exit, so the child never returns into the test framework and ends only by
      // the parent's signal.
      for (int i = 0;; ++i) (void)atomicfile::Write(target, ".state.tmp.", i % 2 == 0 ? b : a, 0600);
    }
    // The delay runs from 500 to 20499 microseconds. The fixed seed repeats the delays, but where
    // the kill lands still depends on scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    ::kill(pid, SIGKILL);
    // Waiting for the child ensures that no writer is still running when the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string got = ReadFile(target);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
    EXPECT_EQ(ModeOf(target), 0600);
  }
}

TEST(AtomicFile, PrivateDir) {
  TempDir d;
  mode_t old = ::umask(022);
  ASSERT_TRUE(atomicfile::PrivateDir(d / "a/b/c"));
  ::umask(old);
  // The intermediate directory must be private too; under umask 022 a default mkdir mode of 0777
  // would give 0755.
  EXPECT_EQ(ModeOf(d / "a"), 0700);
  EXPECT_EQ(ModeOf(d / "a/b/c"), 0700);
  // An existing directory keeps its mode.
  ASSERT_EQ(::mkdir((d / "open").c_str(), 0755), 0);
  ::chmod((d / "open").c_str(), 0755);
  ASSERT_TRUE(atomicfile::PrivateDir(d / "open"));
  EXPECT_EQ(ModeOf(d / "open"), 0755);
  // A trailing slash on a path that already exists is accepted.
  ASSERT_TRUE(atomicfile::PrivateDir(d / "a/b/c/"));
  // A file in the way is the system's error.
  WriteFile(d / "file", "x");
  auto st = atomicfile::PrivateDir(d / "file/sub");
  ASSERT_FALSE(st);
  EXPECT_NE(util::ErrnoOf(st.error()), 0);
}
