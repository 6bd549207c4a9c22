/*
 * Looks a program up on a search path and runs one under a time limit. RunWithLimit prepares
 * everything that allocates, forks with signals blocked, and leaves the child to execLimited,
 * which sets itself up and executes the program. The parent first reads the report pipe, which
 * tells a failed start from a running program; only then does awaitChild feed input, collect
 * output and watch the clock. Once the fork has succeeded, each way out of RunWithLimit reaps the
 * child first.
 */
#include "platform/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/childsetup.h"
#include "platform/files.h"
#include "util/syserr.h"

namespace brev::platform {

namespace {

bool executableFile(const std::string& p) {
  struct stat st {};
  // The file type is tested because directories usually carry the execute bit too. AT_EACCESS asks
  // for the effective user's rights, the ones an exec is judged by; plain access rules would use
  // the real user's.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

util::Error notFound(std::string_view name) {
  return util::Error::WithText(ErrNotFoundOnPath, util::Sprintf("exec: %q: executable file not found in $PATH", name));
}

}  // namespace

util::Result<std::string> LookPath(std::string_view name, std::string_view pathEnv) {
  if (name.empty()) return util::Fail(notFound(name));
  if (name.find('/') != std::string_view::npos) {
    auto p = AbsolutePath(name);
    if (!p) return p;
    if (!executableFile(*p)) return util::Fail(notFound(name));
    return p;
  }
  // Takes one entry per turn: "/usr/bin::bin:/bin" yields "/usr/bin", "", "bin" and "/bin", of
  // which the middle two are skipped. Without a further colon, substr takes all that remains and
  // the loop ends after that entry.
  while (true) {
    size_t colon = pathEnv.find(':');
    std::string_view dir = pathEnv.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string p(dir);
      if (p.back() != '/') p += '/';
      p += name;
      if (executableFile(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    pathEnv.remove_prefix(colon + 1);
  }
  return util::Fail(notFound(name));
}

namespace {

using namespace childsetup;
using Clock = std::chrono::steady_clock;

// Runs in the forked child and never returns: either the program replaces it or failStep reports
// the error. It is handed ready C arrays because another thread may have held the allocator's lock
// at the fork, and allocating here could then hang.
[[noreturn]] void execLimited(const char* path, int program, char* const* argv, char* const* envp, int in, int out,
                              int devNull, int reportFd, const sigset_t& emptyMask, bool ownGroup) {
  // Must come before the mask is emptied below, or a signal arriving in between would run one of
  // the parent's handlers in the child.
  defaultSignals();
  restoreStartCoreLimit();
  if (ownGroup) ::setpgid(0, 0);
  int fd = arrangeDescriptors(in, out, devNull, reportFd, program);
  // A failure here goes to the old report descriptor; from now on the number returned by
  // arrangeDescriptors is the one to use.
  if (fd < 0) failStep(reportFd, kDescriptors, errno);
  ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
  if (program >= 0) {
    ::fexecve(kProgramFd, argv, envp);
  } else {
    ::execve(path, argv, envp);
  }
  failStep(fd, kExec, errno);
}

// Rounds down, so less than a millisecond left counts as time up. The upper bound, about 11 days,
// keeps the value within poll's int; a longer limit still holds because the caller asks again on
// every turn.
int remainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Reads what the child wrote so far into out (up to cap bytes, the rest dropped); closes the pipe at its
// end.
void drainOutput(UniqueFd& pipe, std::string* out, std::size_t cap) {
  char buf[16384];
  while (pipe.fd >= 0) {
    ssize_t n = ::read(pipe.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EAGAIN: nothing more for now
    if (n == 0) {
      // Dropping the descriptor also takes it out of awaitChild's poll set, where a pipe at its
      // end would wake every poll at once.
      pipe = UniqueFd();
      return;
    }
    // With a cap of 100 and 90 bytes held, a read of 30 keeps 10 and drops 20. Reading goes on
    // past the cap so that the child never blocks on a full pipe.
    std::size_t room = cap > out->size() ? cap - out->size() : 0;
    out->append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
}

// Whether the child ended before the deadline (its wait status in status). Feeds input meanwhile, as far
// as the child reads it, then signals its end; collects its output when asked.
bool awaitChild(pid_t pid, UniqueFd& input, std::string_view data, UniqueFd& output, const LimitedRun& run,
                Clock::time_point deadline, int& status) {
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (input.fd >= 0 && data.empty()) ::shutdown(input.fd, SHUT_WR);
  while (true) {
    if (output.fd >= 0) drainOutput(output, run.output, run.outputCap);
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      // What it wrote just before it ended (a descendant still holding the pipe is not waited for).
      if (output.fd >= 0) drainOutput(output, run.output, run.outputCap);
      return true;
    }
    int wait = remainingMillis(deadline);
    // Tested after waitpid, so a child that has ended by the time of the check counts as in time
    // even at the deadline.
    if (wait == 0) return false;
    pollfd fds[3];
    nfds_t n = 0;
    if (pidFd.fd >= 0) fds[n++] = {pidFd.fd, POLLIN, 0};
    if (output.fd >= 0) fds[n++] = {output.fd, POLLIN, 0};
    // The input descriptor has to be added last, since its result is read as fds[n - 1] below.
    bool feeding = input.fd >= 0 && !data.empty();
    if (feeding) fds[n++] = {input.fd, POLLOUT, 0};
    // Without a process descriptor (old kernels) the end is looked for every 10 milliseconds.
    int rc = ::poll(fds, n, pidFd.fd >= 0 ? wait : (wait < 10 ? wait : 10));
    if (rc < 0 && errno != EINTR) return false;
    if (feeding && rc > 0 && (fds[n - 1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // MSG_DONTWAIT keeps a full socket from holding up the deadline, and MSG_NOSIGNAL turns a
      // closed peer into an error. A partial send leaves the rest in data for the next turn.
      ssize_t w = ::send(input.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) data.remove_prefix(static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) data = {};  // it stopped reading
      if (data.empty()) ::shutdown(input.fd, SHUT_WR);
    }
  }
}

util::Error endedBadly(int status, util::Duration limit, bool inTime) {
  // Comes first because a killed child's status would otherwise be reported as an ordinary death
  // by signal.
  if (!inTime) return util::Error(util::Sprintf("did not end within %v: killed", limit));
  if (WIFSIGNALED(status)) {
    const char* text = ::sigdescr_np(WTERMSIG(status));
    std::string name = text != nullptr ? text : std::to_string(WTERMSIG(status));
    // Lowers the first letter, so "Killed" becomes "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return util::Error("signal: " + name);
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return util::Error::Typed(ExitStatus{code}, "exit status " + std::to_string(code));
}

}  // namespace

util::Status RunWithLimit(const LimitedRun& run) {
  std::vector<char*> cArgv = cStrings(run.argv);
  std::vector<char*> cEnv = cStrings(run.env);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.fd < 0) return util::Fail(util::SysError("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", "", errno));
  UniqueFd reportRead(fds[0]), reportWrite(fds[1]);
  // Input goes through a socket, whose writes can refuse SIGPIPE when the program stops reading.
  UniqueFd inParent, inChild;
  if (!run.input.empty()) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return util::Fail(util::SysError("socketpair", "", errno));
    }
    inParent = UniqueFd(fds[0]);
    inChild = UniqueFd(fds[1]);
  }
  UniqueFd outParent, outChild;
  if (run.output != nullptr) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", "", errno));
    outParent = UniqueFd(fds[0]);
    outChild = UniqueFd(fds[1]);
    ::fcntl(outParent.fd, F_SETFL, O_NONBLOCK);
  }

  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);
  // Taken before the fork, so the time spent starting the program counts against the limit.
  Clock::time_point deadline = Clock::now() + run.limit;
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    execLimited(run.path.c_str(), run.programFd, cArgv.data(), cEnv.data(), inChild.fd >= 0 ? inChild.fd : devNull.fd,
                outChild.fd >= 0 ? outChild.fd : devNull.fd, devNull.fd, reportWrite.fd, empty, run.ownGroup);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return util::Fail(util::SysError("fork", "", forkErr));
  if (run.ownGroup) ::setpgid(pid, pid);  // as the child does too: whichever runs first, the group exists
  // The parent's copies must go before the report is read: a pipe reaches its end only when no
  // write end is open, and a successful exec closes the child's.
  reportWrite = UniqueFd();
  inChild = UniqueFd();
  outChild = UniqueFd();

  int status = 0;
  Report report;
  if (readReport(reportRead.fd, report)) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return util::Fail(stepError(report, run.path));
  }
  bool inTime = awaitChild(pid, inParent, run.input, outParent, run, deadline, status);
  // The child has not been reaped yet, so its pid cannot have passed to another process. A
  // negative pid addresses the whole group.
  if (!inTime) {
    ::kill(run.ownGroup ? -pid : pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return util::Fail(endedBadly(status, run.limit, inTime));
}

}  // namespace brev::platform
