#include "filelock/filelock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "../common/tempdir.h"

using namespace brev;
using namespace brev::testutil;
using namespace std::chrono_literals;

namespace {

// A child process that takes the lock, says so through a pipe, holds it for `hold` (or until killed) and
// then exits. The parent waits for the word before it goes on.
struct Holder {
  Holder(const std::string& path, std::chrono::milliseconds hold) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto r = filelock::TryAcquire(path);
      char c = r ? 'y' : 'n';
      (void)::write(fds[1], &c, 1);
      if (hold.count() < 0) {
        for (;;) ::pause();
      }
      std::this_thread::sleep_for(hold);
      ::_exit(0);
    }
    ::close(fds[1]);
    char c = 0;
    (void)::read(fds[0], &c, 1);
    ::close(fds[0]);
    locked = c == 'y';
  }
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  bool locked = false;
};

}  // namespace

TEST(FileLock, CreatesPrivateEmptyLockFileThatOutlivesTheLock) {
  TempDir d;
  std::string lock = d / "conf/.flow.lock";
  {
    auto r = filelock::TryAcquire(lock);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->held());
    EXPECT_EQ(ModeOf(d / "conf"), 0700);
    EXPECT_EQ(ModeOf(lock), 0600);
    (*r)();
    EXPECT_FALSE(r->held());
    (*r)();  // a second call does nothing
  }
  EXPECT_TRUE(Exists(lock));
  EXPECT_EQ(ReadFile(lock), "");
}

TEST(FileLock, SecondOpenInTheSameProcessIsRefused) {
  TempDir d;
  std::string lock = d / ".signing-key.lock";
  auto first = filelock::TryAcquire(lock);
  ASSERT_TRUE(first);
  auto second = filelock::TryAcquire(lock);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(filelock::ErrLockHeld));
  EXPECT_EQ(second.error().Message(), "lock held by another process");
  // Closing some other descriptor of the file must not drop the lock.
  int fd = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(filelock::TryAcquire(lock));
  (*first)();
  EXPECT_TRUE(filelock::TryAcquire(lock));
}

TEST(FileLock, ReleasedWhenItGoesOutOfScope) {
  TempDir d;
  std::string lock = d / "l";
  { auto r = filelock::TryAcquire(lock); ASSERT_TRUE(r); }
  auto again = filelock::TryAcquire(lock);
  ASSERT_TRUE(again);
  filelock::Release moved = std::move(*again);
  EXPECT_FALSE(again->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(filelock::TryAcquire(lock));
}

TEST(FileLock, AnotherProcessIsRefusedAndTheLockDiesWithItsHolder) {
  TempDir d;
  std::string lock = d / ".registration.lock";
  {
    Holder h(lock, -1ms);
    ASSERT_TRUE(h.locked);
    auto r = filelock::TryAcquire(lock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(filelock::ErrLockHeld));
    EXPECT_TRUE(Exists(lock));
  }  // the holder is killed
  EXPECT_TRUE(filelock::TryAcquire(lock));
  // And the other way round: a lock held here refuses a child.
  auto mine = filelock::TryAcquire(lock);
  ASSERT_TRUE(mine);
  Holder h(lock, 0ms);
  EXPECT_FALSE(h.locked);
}

TEST(FileLock, AcquireWaitsForARelease) {
  TempDir d;
  std::string lock = d / ".flow.lock";
  Holder h(lock, 300ms);
  ASSERT_TRUE(h.locked);
  auto start = std::chrono::steady_clock::now();
  auto r = filelock::Acquire(lock, 5s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(FileLock, AcquireGivesUpWhenTheWaitIsOver) {
  TempDir d;
  std::string lock = d / ".flow.lock";
  Holder h(lock, -1ms);
  ASSERT_TRUE(h.locked);
  auto start = std::chrono::steady_clock::now();
  auto r = filelock::Acquire(lock, 150ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(filelock::ErrLockHeld));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  auto once = filelock::Acquire(lock, 0ms);
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().Is(filelock::ErrLockHeld));
}

TEST(FileLock, OtherErrorsEndAtOnce) {
  TempDir d;
  WriteFile(d / "file", "x");
  auto start = std::chrono::steady_clock::now();
  auto r = filelock::Acquire(d / "file/sub/.flow.lock", 10s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(filelock::ErrLockHeld));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A lock file that anyone else could have made or can change is refused at once, never waited on: a FIFO
// (whose open would block), a link, another user's file (which they could hold forever) or one that others
// may write.
TEST(FileLock, APlantedLockFileIsRefusedAtOnce) {
  struct Case {
    std::string kind;
    std::function<void(const std::string&)> plant;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"link", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }, ": is a symbolic link"},
      {"others may write",
       [](const std::string& p) {
         WriteFile(p, "");
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       ": can be written by other users"},
      {"another user's",
       [](const std::string& p) {
         WriteFile(p, "");
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         }
       },
       ": owned by another user (uid 65534)"},
  };
  ::alarm(60);  // an open that waits on the FIFO would hang here
  for (const auto& c : cases) {
    if (c.kind == "another user's" && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.kind);
    TempDir d;
    const std::string lock = d / ".flow.lock";
    c.plant(lock);
    const auto start = std::chrono::steady_clock::now();
    auto r = filelock::Acquire(lock, 30s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(filelock::ErrLockHeld));
    EXPECT_EQ(r.error().Message().rfind("open " + lock + c.says, 0), 0u) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  ::alarm(0);
}
