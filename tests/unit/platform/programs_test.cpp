#include "platform/programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "../common/tempdir.h"

using namespace brev;
using namespace std::chrono_literals;

namespace {

void writeProgram(const std::string& path, int mode) {
  testutil::WriteFile(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool noChildren() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace

TEST(LookPath, TakesTheFirstExecutableFileFromAnAbsoluteDirectory) {
  testutil::TempDir d;
  for (const char* sub : {"rel", "plain", "dir", "good", "later"}) ::mkdir((d / sub).c_str(), 0700);
  writeProgram(d / "rel/tool", 0700);
  writeProgram(d / "plain/tool", 0600);
  ::mkdir((d / "dir/tool").c_str(), 0700);
  writeProgram(d / "good/tool", 0700);
  writeProgram(d / "later/tool", 0700);
  ASSERT_EQ(::chdir(d.path.c_str()), 0);
  // Empty and relative entries name the current directory, which is never searched.
  std::string path = ":rel:" + (d / "plain") + ":" + (d / "dir") + ":" + (d / "good") + ":" + (d / "later");
  auto found = platform::LookPath("tool", path);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, d / "good/tool");
  // A name with a slash is checked as it is and made absolute.
  auto direct = platform::LookPath("rel/tool", "");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, d.path + "/rel/tool");
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(LookPath, MissingProgramIsNamed) {
  testutil::TempDir d;
  for (std::string path : {std::string(""), std::string(":."), d.path}) {
    auto found = platform::LookPath("gpgconf", path);
    ASSERT_FALSE(found) << path;
    EXPECT_TRUE(found.error().Is(platform::ErrNotFoundOnPath));
    EXPECT_EQ(found.error().Message(), "exec: \"gpgconf\": executable file not found in $PATH");
  }
}

TEST(RunWithLimit, FeedsInputAndGivesExactlyTheEnvironment) {
  testutil::TempDir d;
  std::string input(1 << 20, 'k');  // far more than a pipe holds at once
  input += "end";
  std::string script = "cat > \"$0\" && printf '%s|%s' \"$ONLY\" \"${HOME-unset}\" > \"$0.env\"";
  auto st = platform::RunWithLimit({"/bin/sh", {"sh", "-c", script, d / "in"}, {"ONLY=1"}, input, 30s});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(d / "in"), input);
  EXPECT_EQ(testutil::ReadFile(d / "in.env"), "1|unset");
  EXPECT_TRUE(noChildren());
}

TEST(RunWithLimit, ReportsHowTheProgramEnded) {
  struct Case {
    const char* script;
    std::string message;
    int exitCode;
  } cases[] = {
      {"exit 3", "exit status 3", 3},
      {"kill -TERM $$", "signal: terminated", -1},
      {"exec 0<&-; exit 0", "", 0},  // input never read is no failure
  };
  for (const Case& c : cases) {
    auto st = platform::RunWithLimit({"/bin/sh", {"sh", "-c", c.script}, {}, "unread input", 30s});
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.script << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.script;
    EXPECT_EQ(st.error().Message(), c.message);
    const auto* exit = st.error().As<platform::ExitStatus>();
    EXPECT_EQ(exit == nullptr ? -1 : exit->code, c.exitCode);
  }
  EXPECT_TRUE(noChildren());
}

TEST(RunWithLimit, ProgramPastItsLimitIsKilled) {
  testutil::TempDir d;
  // The program ignores the polite signals; only SIGKILL ends it.
  auto st = platform::RunWithLimit(
      {"/bin/sh", {"sh", "-c", "trap '' TERM INT HUP; echo $$ > \"$0\"; while :; do sleep 1; done", d / "pid"},
       {"PATH=/usr/bin:/bin"}, "", 300ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "did not end within 300ms: killed");
  EXPECT_TRUE(noChildren());
}

TEST(RunWithLimit, ProgramThatCannotStartIsTheSystemsError) {
  auto st = platform::RunWithLimit({"/nonexistent/gpgconf", {"gpgconf"}, {}, "", 30s});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exec /nonexistent/gpgconf: no such file or directory");
  EXPECT_TRUE(noChildren());
}

// A program run through its descriptor is the file that descriptor holds, whatever its path holds by then:
// a script (its interpreter reads it through the descriptor kept open for it) and a compiled program alike.
TEST(RunWithLimit, AProgramRunThroughItsDescriptorIsTheFileOpened) {
  testutil::TempDir d;
  std::string script = d / "script", compiled = d / "echo";
  testutil::WriteFile(script, "#!/bin/sh\nprintf 'opened script %s' \"$1\"\n");
  ::chmod(script.c_str(), 0755);
  testutil::WriteFile(compiled, testutil::ReadFile("/bin/echo"));
  ::chmod(compiled.c_str(), 0755);
  for (const std::string& path : {script, compiled}) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Something else takes the name before the program runs.
    testutil::WriteFile(d / "other", "#!/bin/sh\nprintf planted\n");
    ::chmod((d / "other").c_str(), 0755);
    ASSERT_EQ(::rename((d / "other").c_str(), path.c_str()), 0);
    std::string out;
    auto st = platform::RunWithLimit({.path = path, .argv = {path, "one"}, .limit = 30s, .output = &out, .programFd = fd});
    ::close(fd);
    ASSERT_TRUE(st) << path << ": " << st.error().Message();
    EXPECT_EQ(out, path == script ? "opened script one" : "one\n");
  }
  EXPECT_TRUE(noChildren());
}
