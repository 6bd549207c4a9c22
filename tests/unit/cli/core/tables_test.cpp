/*
 * These tests pin the fixed tables and small helpers of the command line: which environment
 * variable names are refused and in what words, how an Agent's state reads on one line, what may
 * be opened as a passphrase file, and which signals reach a child process. Expected values are
 * whole strings, table sizes or exit codes, so a changed word or an added table entry fails here.
 * The tables and state lines are compared in memory, while the passphrase tests use real files
 * under a per-process directory and the signal test forks real children.
 */
#include "api/agentrecords.h"
#include "cli/core/tables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/signals.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;

TEST(RefusedEnvName, Table) {
  const std::string noName = "not an environment variable name (a letter or _ first, then letters, digits and _)";
  // An empty want means the name is accepted. Names match whatever their case: an exact name is
  // echoed as typed ("path"), while a prefix match prints the prefix in capitals with a star
  // ("Brevane_Token" gives BREVANE_*). GITHUB_TOKEN passes because the prefix is GIT_ with its
  // underscore, and CAFÉ fails because its last letter is not an ASCII one.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"path", "reserved: path changes how programs load code or find binaries"},
      {"LD_PRELOAD", "reserved: LD_* variables change how programs load code or find binaries"},
      {"Brevane_Token", "reserved: BREVANE_* variables change how programs load code or find binaries"},
      {"PYTHONPATH", "reserved: PYTHON* variables change how programs load code or find binaries"},
      {"PERL5LIB", "reserved: PERL5* variables change how programs load code or find binaries"},
      {"GIT_DIR", "reserved: GIT_* variables change how programs load code or find binaries"},
      {"_java_options", "reserved: _java_options changes how programs load code or find binaries"},
      {"GITHUB_TOKEN", ""},
      {"DB_PASSWORD", ""},
      {"_x9", ""},
      {"9LIVES", noName},
      {"MY-VAR", noName},
      {"", noName},
      {"CAF\xc3\x89", noName},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedEnvName(c.name), c.want) << c.name;
  // The sizes are pinned so that adding or dropping a reserved name needs a deliberate change here
  // too. The loop then proves that each listed name is really refused.
  EXPECT_EQ(reservedEnvNames().size(), 47u);
  EXPECT_EQ(reservedEnvPrefixes().size(), 9u);
  for (const std::string& n : reservedEnvNames()) EXPECT_NE(refusedEnvName(n), "") << n;
}

TEST(Tables, Vocabulary) {
  EXPECT_EQ(stdoutFields(), (std::set<std::string, std::less<>>{"password", "totp", "api-key"}));
  EXPECT_EQ(saveFieldTypes().size(), 6u);
  // The table maps the word a user types to the stored type, one way: "file" becomes
  // "config-file", and the stored word is not itself accepted as a key.
  EXPECT_EQ(saveFieldTypes().at("file"), "config-file");
  EXPECT_FALSE(saveFieldTypes().contains("config-file"));
  EXPECT_EQ(writeDecisionCodes().at("timed_out"), "approval_timeout");
}

TEST(AgentState, Lines) {
  api::Agent agent;
  EXPECT_EQ(agentState(agent), "Active");
  agent.TrustedUntil = util::SystemNow();
  EXPECT_EQ(agentState(agent), "Active");  // a time without trust says nothing
  agent.Trust = "untrusted";
  EXPECT_EQ(agentState(agent), "Active");
  agent.Trust = "trusted";
  agent.TrustedUntil.reset();
  EXPECT_EQ(agentState(agent), "Active, Trusted");
  // The expiry is printed in local time, so the zone is fixed first: 05:06:07 at +02:00 reads
  // 03:06 in UTC, with the seconds dropped.
  setenv("TZ", "UTC", 1);
  tzset();
  agent.TrustedUntil = util::ParseRFC3339("2026-03-04T05:06:07+02:00");
  ASSERT_TRUE(agent.TrustedUntil);
  EXPECT_EQ(agentState(agent), "Active, Trusted until 2026-03-04 03:06");
  agent.Status = "locked";
  EXPECT_EQ(agentState(agent), "Paused, Trusted until 2026-03-04 03:06");
}

TEST(PrintReadOnly, OnlyWhenReadOnly) {
  // The output buffer gathers over all three calls, so its being empty after the first two shows
  // that neither an untouched flag nor a false one prints.
  Captured c;
  api::Agent agent;
  ASSERT_TRUE(printReadOnly(c.app, agent));
  agent.ReadOnly = false;
  ASSERT_TRUE(printReadOnly(c.app, agent));
  EXPECT_EQ(c.out->data, "");
  agent.ReadOnly = true;
  ASSERT_TRUE(printReadOnly(c.app, agent));
  EXPECT_EQ(c.out->data, "saving:  Read only (no save, change or delete until it is turned off on the Agent's page)\n");
}

class PassphraseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown removes whole.
    dir = std::filesystem::temp_directory_path() / ("brev-pp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(PassphraseFile, RegularFilesOnly) {
  auto file = dir / "pass";
  std::ofstream(file) << "secret\n";
  auto opened = openPassphraseFile(file);
  ASSERT_TRUE(opened) << opened.error().Message();
  char buf[16] = {};
  EXPECT_EQ(::read(opened->fd, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "secret\n");
  // The descriptor comes back in blocking mode, so later reads wait for data as usual.
  EXPECT_EQ(::fcntl(opened->fd, F_GETFL) & O_NONBLOCK, 0);

  // The link points at the file just accepted, so the refusal is about the link itself and not its
  // target.
  std::filesystem::create_symlink(file, dir / "link");
  EXPECT_EQ(openPassphraseFile(dir / "link").error().Message(), "open " + (dir / "link").string() + ": is a symbolic link");

  // Nobody writes to this fifo. A plain blocking open for reading would wait for a writer, and the
  // test would hang instead of getting the refusal.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(openPassphraseFile(dir / "fifo").error().Message(), "open " + (dir / "fifo").string() + ": not a regular file");

  EXPECT_EQ(openPassphraseFile(dir.string()).error().Message(), "open " + dir.string() + ": not a regular file");
  EXPECT_EQ(openPassphraseFile(dir / "missing").error().Message(),
            "open " + (dir / "missing").string() + ": no such file or directory");
}

// The child restores the default action for SIGINT, so a forwarded interrupt would end it; that it
// lives on shows that the false results mean nothing was sent. The 50 ms pause gives a wrongly
// sent signal time to act before the check that does not block.
TEST(ForwardSignal, TerminateReachesTheChildInterruptDoesNot) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(forwardSignal(child, SIGINT));
  EXPECT_FALSE(forwardSignal(child, SIGQUIT));
  EXPECT_FALSE(forwardSignal(child, SIGPIPE));
  ::usleep(50 * 1000);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
  EXPECT_TRUE(forwardSignal(child, SIGTERM));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal reports 128 plus its number, here 128 + 15 = 143; one that exits by
  // itself reports its own code, 7 below.
  EXPECT_EQ(platform::ExitCodeOf(status), 128 + SIGTERM);

  pid_t exits = ::fork();
  ASSERT_GE(exits, 0);
  // _exit skips the exit handlers and buffered output copied from the test process by fork.
  if (exits == 0) ::_exit(7);
  ASSERT_EQ(::waitpid(exits, &status, 0), exits);
  EXPECT_EQ(platform::ExitCodeOf(status), 7);
}
