// run's child with real processes: sh scripts stand in for the programs an agent runs.
#include "cli/read/runchild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "../../common/tempdir.h"
#include "cli/vault/masker.h"
#include "platform/files.h"
#include "platform/programs.h"
#include "platform/process.h"
#include "tokenstore/store.h"
#include "util/syserr.h"

namespace brev::cli {
namespace {

// Collects what a relay writes (from its own thread) and runs a trigger once the text holds a marker.
struct watchWriter final : util::Writer {
  util::Status Write(std::string_view d) override {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu);
      data.append(d);
      if (trigger && data.find(marker) != std::string::npos) fire = std::exchange(trigger, nullptr);
    }
    if (fire) fire();
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu);
    return data;
  }
  std::mutex mu;
  std::string data;
  std::string marker;
  std::function<void()> trigger;
};

struct childFixture {
  App app;
  std::shared_ptr<watchWriter> out = std::make_shared<watchWriter>();
  std::shared_ptr<watchWriter> err = std::make_shared<watchWriter>();

  childFixture() {
    app.Stdout = out;
    app.Stderr = err;
    app.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "BREVANE_TOKEN=bt_secret", "LANG=C"}; };
  }
  // Runs `sh -c script` as run does.
  int sh(const std::string& script, childLaunch launch = {}) {
    launch.program = "/bin/sh";
    launch.command = {"sh", "-c", script};
    return runChild(app, launch);
  }
};

TEST(RunChild, PassesTheExitCodeThroughAndRelaysBothStreams) {
  childFixture f;
  EXPECT_EQ(f.sh("echo out; echo err >&2; exit 3"), 3);
  EXPECT_EQ(f.out->text(), "out\n");
  EXPECT_EQ(f.err->text(), "err\n");
  EXPECT_TRUE(f.app.childExited);
  EXPECT_EQ(f.app.endReason, "");
}

TEST(RunChild, AChildEndedBySignalGives128PlusItsNumber) {
  childFixture f;
  EXPECT_EQ(f.sh("kill -KILL $$"), 128 + SIGKILL);
  EXPECT_TRUE(f.app.childExited);
}

TEST(RunChild, HidesTheValuesInBothStreamsAcrossWrites) {
  childFixture f;
  childLaunch l;
  l.masks = {"s3cret-value", "tok_start", ""};
  EXPECT_EQ(f.sh("printf 'a s3cr'; printf 'et-value b\\n'; echo tok_start >&2", l), 0);
  EXPECT_EQ(f.out->text(), "a \u2588\u2588\u2588 b\n");
  EXPECT_EQ(f.err->text(), "\u2588\u2588\u2588\n");
}

TEST(RunChild, OneStreamForStdoutAndStderrKeepsTheChildsOrderAndItsMasks) {
  childFixture f;
  f.app.StdoutIsStderr = [] { return true; };
  childLaunch l;
  l.masks = {"s3cret-value"};
  EXPECT_EQ(f.sh("for i in 1 2 3 4 5 6 7 8; do echo out $i; echo err $i s3cret-value >&2; done", l), 0);
  std::string want;
  for (int i = 1; i <= 8; ++i) want += util::Sprintf("out %d\nerr %d \u2588\u2588\u2588\n", i, i);
  EXPECT_EQ(f.out->text(), want);
  EXPECT_EQ(f.err->text(), "");
}

// The token store of a config dir of the test's: what it holds at the start is hidden, and so is every token
// stored while the child runs, from then on, however soon the next replaced it.
TEST(RunChild, EveryTokenStoredWhileTheChildRunsIsHiddenFromThenOn) {
  childFixture f;
  testutil::TempDir t;
  tokenstore::Store store{t / "conf", nullptr};
  ASSERT_TRUE(store.Save("bt_stored_at_start", 0).has_value());
  auto record = store.RecordTokens();
  ASSERT_TRUE(record.has_value()) << record.error().Message();
  auto shared = std::make_shared<tokenstore::TokenRecord>(std::move(*record));
  childLaunch l;
  l.tokens = storedTokens{.fresh = [shared] { return shared->Fresh(); }};
  // Once the child has said it is ready, two tokens are stored one after the other while it waits.
  std::string saved = t / "saved";
  f.out->marker = "ready";
  f.out->trigger = [&] {
    ASSERT_TRUE(store.Save("bt_first_successor", 0).has_value());
    ASSERT_TRUE(store.Save("bt_second_successor", 0).has_value());
    std::ofstream(saved).put('x');
  };
  EXPECT_EQ(f.sh("echo bt_stored_at_start; echo ready; while [ ! -s " + saved +
                     " ]; do sleep 0.01; done; echo bt_first_successor bt_second_successor; echo bt_first_successor >&2",
                 l),
            0);
  EXPECT_EQ(f.out->text(), "\u2588\u2588\u2588\nready\n\u2588\u2588\u2588 \u2588\u2588\u2588\n");
  EXPECT_EQ(f.err->text(), "\u2588\u2588\u2588\n");
}

TEST(RunChild, ChildGetsItsEnvironmentArgv0AsTypedOurStdinAndNothingElse) {
  childFixture f;
  childLaunch l;
  l.extraEnv = {"GITHUB_TOKEN=ghp_value", "LANG=fr_FR"};
  // A descriptor without close-on-exec and a blocked and an ignored signal, which the child must not inherit.
  platform::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaky.fd, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &oldPipe);

  l.program = "/bin/sh";
  l.command = {"typed-name", "-c",
               "tr '\\0' '\\n' </proc/$$/cmdline | head -1; env | grep -v -E '^(PWD|SHLVL|_)=' | sort; ls /proc/$$/fd | tr '\\n' ' '; echo;"
               // The shell's own read of its status: dash blocks every signal for a moment around each fork,
               // so a forked reader could catch that mask instead of the one the child started with.
               " while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; esac; done"
               " </proc/$$/status; readlink /proc/$$/fd/0"};
  int code = runChild(f.app, l);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGUSR2, &oldPipe, nullptr);
  ASSERT_EQ(code, 0) << f.err->text();

  char ours[4096] = {};
  ASSERT_GT(::readlink("/proc/self/fd/0", ours, sizeof ours - 1), 0);
  std::string env = f.out->text();
  EXPECT_EQ(env, std::string("typed-name\n") + "GITHUB_TOKEN=ghp_value\nLANG=fr_FR\nPATH=/usr/bin:/bin\n" + "0 1 2 \n" +
                     "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" + ours + "\n");
}

TEST(RunChild, AProgramThatCannotStartEndsUnexpectedWithoutPassingACode) {
  childFixture f;
  childLaunch l;
  l.program = "/nonexistent/tool";
  l.command = {"tool"};
  EXPECT_EQ(runChild(f.app, l), 1);
  EXPECT_EQ(f.err->text(), "error: run: starting tool: exec /nonexistent/tool: no such file or directory\n"
                           "reason: unexpected\n");
  EXPECT_EQ(f.app.endReason, "unexpected");
  EXPECT_FALSE(f.app.childExited);
}

// Sends sig to this process (as a terminal or a supervisor would send it to run) once the child printed
// "ready".
void signalWhenReady(childFixture& f, std::vector<int> sigs) {
  f.out->marker = "ready";
  f.out->trigger = [sigs] {
    for (int s : sigs) ::kill(::getpid(), s);
  };
}

TEST(RunChild, TerminatePassesToTheChildWhileInterruptAndQuitDoNot) {
  childFixture f;
  signalWhenReady(f, {SIGINT, SIGQUIT, SIGPIPE, SIGTERM});
  int code = f.sh(
      "trap 'echo got-int' INT; trap 'echo got-quit' QUIT; trap 'echo got-term; exit 42' TERM;"
      " echo ready; while :; do sleep 0.05; done");
  EXPECT_EQ(code, 42);
  EXPECT_EQ(f.out->text(), "ready\ngot-term\n");
}

TEST(RunChild, HangUpPassesOnAsHangUp) {
  childFixture f;
  signalWhenReady(f, {SIGHUP});
  EXPECT_EQ(f.sh("trap 'exit 7' HUP; echo ready; while :; do sleep 0.05; done"), 7);
}

TEST(RunChild, AChildIgnoringTerminateIsKilledAfterTheGrace) {
  childFixture f;
  signalWhenReady(f, {SIGTERM});
  childLaunch l;
  l.timing.killGrace = std::chrono::milliseconds(100);
  EXPECT_EQ(f.sh("trap '' TERM; echo ready; while :; do sleep 0.05; done", l), 128 + SIGKILL);
  EXPECT_TRUE(f.app.childExited);
}

TEST(RunChild, AGrandchildHoldingTheOutputDoesNotHoldRunUp) {
  childFixture f;
  childLaunch l;
  l.timing.outputGrace = std::chrono::milliseconds(200);
  EXPECT_EQ(f.sh("sleep 60 & echo $!; echo late-but-relayed; exit 5", l), 5);
  std::string out = f.out->text();
  EXPECT_NE(out.find("late-but-relayed\n"), std::string::npos);
  ::kill(std::atoi(out.c_str()), SIGKILL);
  EXPECT_TRUE(f.app.childExited);
  EXPECT_EQ(f.err->text(), "warning: run: sh has ended, but a process it started still holds its output open; what "
                           "that process writes from now on is not shown\n");
}

// Our stdout takes its first write slowly, far past the output grace: what the child wrote before it ended
// still all arrives, the value whose first bytes were held back when the grace ran out is hidden whole,
// and nothing is said about output left open.
TEST(RunChild, ASlowReaderOfOurOutputStillGetsAllTheChildWrote) {
  childFixture f;
  struct slowWriter final : util::Writer {
    util::Status Write(std::string_view d) override {
      if (data.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      data.append(d);
      return {};
    }
    std::string data;
  };
  auto slow = std::make_shared<slowWriter>();
  f.app.Stdout = slow;
  childLaunch l;
  l.timing.outputGrace = std::chrono::milliseconds(50);
  l.masks = {"ABCDEFGHsecretLONG"};
  EXPECT_EQ(f.sh("printf 'start ABCDEFGHsecretLO'; sleep 0.1; printf 'NG\\n'; head -c 40000 /dev/zero | tr '\\0' x;"
                 " echo; exit 3", l),
            3);
  EXPECT_EQ(slow->data, "start \u2588\u2588\u2588\n" + std::string(40000, 'x') + "\n");
  EXPECT_EQ(f.err->text(), "");
}

TEST(RunChild, BackstopsAreRenewedAtEachTickWithWarningsOnStderr) {
  childFixture f;
  std::string marker = ::testing::TempDir() + "renewed-" + std::to_string(::getpid());
  std::filesystem::remove(marker);
  childLaunch l;
  l.timing.renewEvery = std::chrono::milliseconds(20);
  int ticks = 0;
  l.renew = [&](util::Writer& warnings) {
    if (++ticks == 2) {
      (void)warnings.Write("warning: renewing the key file's backstop TTL: test\n");
      std::ofstream(marker) << "x";
    }
  };
  // The child ends once the second renewal has happened.
  EXPECT_EQ(f.sh("while [ ! -e '" + marker + "' ]; do sleep 0.01; done; echo seen >&2", l), 0);
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(f.err->text(), "warning: renewing the key file's backstop TTL: test\nseen\n");
  std::filesystem::remove(marker);
}

// Our stdout is a pipe whose reader takes one line and goes away, as `brev run -- yes | head -1`.
TEST(RunChild, BrokenPipeOnOurOutputEndsTheChildLikeAShellPipeline) {
  auto ends = platform::Pipe();
  ASSERT_TRUE(ends.has_value());
  std::thread head([r = std::move(ends->read)]() mutable {
    char c = 0;
    while (::read(r.fd, &c, 1) == 1 && c != '\n') {
    }
    r = platform::UniqueFd();
  });
  childFixture f;
  f.app.Stdout = std::make_shared<util::FdWriter>(ends->write.fd);
  auto yes = platform::LookPath("yes", "/usr/bin:/bin");
  ASSERT_TRUE(yes.has_value());
  childLaunch l;
  l.program = *yes;
  l.command = {"yes"};
  int code = runChild(f.app, l);
  head.join();
  EXPECT_EQ(code, 128 + SIGPIPE);  // the child's own end passes through
  EXPECT_TRUE(f.app.childExited);
  EXPECT_EQ(f.err->text(), "");
}

TEST(RunChild, AFullDiskOnOurOutputLetsTheChildFinishAndEndsUnexpected) {
  platform::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.fd, 0);
  childFixture f;
  f.app.Stdout = std::make_shared<util::FdWriter>(full.fd);
  // Far more than a pipe holds: the child would block for ever if its output were no longer read.
  EXPECT_EQ(f.sh("head -c 4000000 /dev/zero; echo finished >&2; exit 0"), 1);
  EXPECT_EQ(f.err->text(), "finished\nerror: run: sh: write: No space left on device\nreason: unexpected\n");
  EXPECT_EQ(f.app.endReason, "unexpected");
}

TEST(ChildWaitFailed, BrokenPipeAndOutputGraceAreNotFailures) {
  EXPECT_FALSE(childWaitFailed(util::SysError("write", "", EPIPE)));
  EXPECT_TRUE(childWaitFailed(util::SysError("write", "", ENOSPC)));
  EXPECT_TRUE(childWaitFailed(util::Error("wait: interrupted")));
}

}  // namespace
}  // namespace brev::cli

namespace brev::cli {
namespace {

struct textWriter final : util::Writer {
  util::Status Write(std::string_view d) override {
    data.append(d);
    return {};
  }
  std::string data;
};

TEST(RenewBackstops, MovesTheExpiryForwardAndDropsWhatWasRemovedSilently) {
  testutil::TempDir t;
  std::string dir = t / "deliveries";
  App app;
  util::Time start = util::SystemNow();
  app.Now = [&] { return start; };
  auto kept = delivery::DeliverWithMode(dir, "kept", util::AsBytes("k"), start.Add(std::chrono::minutes(1)), 0600);
  auto gone = delivery::DeliverWithMode(dir, "gone", util::AsBytes("g"), start.Add(std::chrono::minutes(1)), 0600);
  ASSERT_TRUE(kept && gone);
  std::filesystem::remove(gone->MetaPath);
  std::filesystem::remove(gone->FilePath);

  start = start.Add(std::chrono::minutes(3));
  textWriter warnings;
  auto left = renewBackstops(app, {*kept, *gone}, warnings);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].FilePath, kept->FilePath);
  EXPECT_EQ(warnings.data, "");
  auto record = delivery::ReadRecord(kept->MetaPath);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->ExpiresAt.has_value());
  EXPECT_FALSE(record->ExpiresAt->Before(start.Add(std::chrono::minutes(15))));
}

}  // namespace
}  // namespace brev::cli
