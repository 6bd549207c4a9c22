/*
 * Starts a helper program through StartDetached and checks what that program says about itself.
 * The test listens on a Unix socket first and passes its path as an argument; the program connects
 * back and writes key=value lines, which Receive turns into a multimap for one and all to query.
 * Since the program is no child of the test, that report is the way to see its session,
 * descriptors, signals, arguments and environment. The last test covers programs that cannot be
 * executed, where the error must come back from the call itself.
 */
#include "platform/detach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/tempdir.h"
#include "util/syserr.h"

using namespace brev;

namespace {

// A Unix socket that the probe reports to; accept waits at most a generous backstop.
struct ReportSocket {
  // Binds and listens before the program is started, so a connection made before Receive runs
  // waits in the backlog instead of being refused.
  explicit ReportSocket(const std::string& p) : path(p) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ADD_FAILURE() << "socket " << path << ": " << std::strerror(errno);
    }
  }
  ~ReportSocket() { ::close(fd); }

  // The probe's lines as key -> values, in order.
  std::multimap<std::string, std::string> Receive() {
    std::multimap<std::string, std::string> out;
    pollfd p{fd, POLLIN, 0};
    // On a timeout the map comes back empty, so later lookups yield "<missing>" or an empty list
    // rather than blocking.
    if (::poll(&p, 1, 60'000) != 1) {
      ADD_FAILURE() << "the detached program never reported";
      return out;
    }
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string text;
    char buf[4096];
    // The report may arrive in several pieces; it is complete when the other end closes and read
    // returns 0.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(c);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Splits at the first '=', so the line "env=A=1" gives key "env" and value "A=1".
      size_t eq = line.find('=');
      out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }

  std::string path;
  int fd = -1;
};

std::string one(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<missing>" : it->second;
}

// A multimap keeps equal keys in insertion order, so the result can be compared with the argument
// list as it was passed.
std::vector<std::string> all(const std::multimap<std::string, std::string>& m, const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = m.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

// ECHILD means no child at all: waitpid would return 0 for one still running and a pid for a
// zombie.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace

TEST(StartDetached, ProgramRunsInItsOwnSessionWithNothingOfTheCaller) {
  testutil::TempDir dir;
  ReportSocket sock(dir / "s");
  // What the caller holds that the program must not inherit: an ignored and a blocked signal, and an
  // open descriptor that does not close on exec.
  struct sigaction ignore {}, oldUsr1 {};
  // Ignored signals and the blocked mask survive exec, so StartDetached has to reset both.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &oldUsr1);
  sigset_t usr2, oldMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &usr2, &oldMask);
  int inherited = ::open("/dev/null", O_RDONLY);

  auto st = platform::StartDetached(BREV_DETACHED_PROBE, {"probe", sock.path, "two words"}, {"A=1", "B=x y"});
  // Taken as soon as the call returns, before waiting for the report, so it shows that
  // StartDetached did the reaping itself.
  bool reaped = noChildLeft();

  ::close(inherited);
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  // Asserted after the signal state is restored, since a failed ASSERT returns at once and would
  // leave it changed for later tests.
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(reaped) << "the intermediate child was left as a zombie";

  auto r = sock.Receive();
  EXPECT_NE(one(r, "sid"), std::to_string(::getsid(0)));
  EXPECT_EQ(one(r, "sid"), one(r, "pgid")) << "in the process group of its new session";
  EXPECT_NE(one(r, "pid"), one(r, "sid")) << "not a session leader, so it can never gain a terminal";
  EXPECT_EQ(one(r, "tty"), "no");
  EXPECT_EQ(one(r, "fds"), "0,1,2");
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(one(r, fd), "/dev/null") << fd;
  EXPECT_EQ(one(r, "cwd"), "/");
  EXPECT_EQ(one(r, "sigblk"), "0000000000000000");
  EXPECT_EQ(one(r, "sigign"), "0000000000000000");
  EXPECT_EQ(all(r, "arg"), (std::vector<std::string>{sock.path, "two words"}));
  EXPECT_EQ(all(r, "env"), (std::vector<std::string>{"A=1", "B=x y"}));
}

TEST(StartDetached, EmptyEnvironmentStaysEmpty) {
  testutil::TempDir dir;
  ReportSocket sock(dir / "s");
  auto st = platform::StartDetached(BREV_DETACHED_PROBE, {"probe", sock.path}, {});
  ASSERT_TRUE(st) << st.error().Message();
  auto r = sock.Receive();
  EXPECT_EQ(one(r, "fds"), "0,1,2");
  EXPECT_TRUE(all(r, "env").empty());
}

TEST(StartDetached, ProgramThatCannotRunIsAnErrorAndLeavesNothing) {
  testutil::TempDir dir;
  std::string notExecutable = dir / "plain";
  // With no execute bit set, exec fails with EACCES for root too.
  testutil::WriteFile(notExecutable, "#!/bin/sh\n");
  ::chmod(notExecutable.c_str(), 0600);
  struct Case {
    std::string path;
    int err;
  } cases[] = {{dir / "missing", ENOENT}, {notExecutable, EACCES}};
  for (const Case& c : cases) {
    auto st = platform::StartDetached(c.path, {"x"}, {});
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(util::ErrnoOf(st.error()), c.err) << st.error().Message();
    // rfind from position 0 is a prefix test: the message must begin with the exec step and the
    // path.
    EXPECT_EQ(st.error().Message().rfind("exec " + c.path + ": ", 0), 0u) << st.error().Message();
    EXPECT_TRUE(noChildLeft());
  }
}
