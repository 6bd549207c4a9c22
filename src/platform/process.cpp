/*
 * Starts a child program, waits for it and collects its status, with the pipe and poll helpers
 * used around that. Spawn forks and keeps a close-on-exec pipe to the child: a failed setup step
 * or exec is reported through it, so the caller gets an error instead of a pid. After a successful
 * Spawn the caller owns the pid and must end with Reap; AwaitExit can come before it, since it
 * leaves the status in place. System calls that block here are retried when a signal interrupts
 * them.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/childsetup.h"
#include "util/syserr.h"

namespace brev::platform {

namespace {

using namespace childsetup;

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A descriptor moved above the standard streams (close-on-exec).
util::Result<UniqueFd> aboveStandard(int fd) {
  // Takes the lowest free number from 3 up; the original descriptor stays open and still belongs
  // to the caller.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return util::Fail(util::SysError("fcntl", "", errno));
  return UniqueFd(moved);
}

[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp, const int streams[3], int reportFd,
                            const sigset_t& emptyMask) {
  defaultSignals();
  restoreStartCoreLimit();
  int fd = arrangeDescriptors(streams[0], streams[1], streams[2], reportFd);
  // Here the report pipe is still at its old number; once the descriptors are arranged, the
  // returned one must be used.
  if (fd < 0) failStep(reportFd, kDescriptors, errno);
  ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
  ::execve(path, argv, envp);
  failStep(fd, kExec, errno);
}

}  // namespace

util::Result<int> Spawn(const ChildLaunch& child) {
  // The kernel reads C strings, so a text with a NUL inside would be cut short there without an
  // error.
  if (holdsNul(child.path)) return util::Fail(std::string("exec: program path contains NUL"));
  for (const std::string& a : child.argv) {
    if (holdsNul(a)) return util::Fail(std::string("exec: argument contains NUL"));
  }
  std::vector<char*> argv = cStrings(child.argv);
  std::vector<char*> envp;
  for (const util::SecretString& e : child.env) {
    if (holdsNul(e)) return util::Fail(std::string("exec: environment variable contains NUL"));
    // Points into child.env rather than copying the secret, so those strings must stay unchanged
    // until the fork.
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  // A negative number means the child inherits the parent's own stream; 0 is a valid descriptor.
  const int streams[3] = {child.stdinFd >= 0 ? child.stdinFd : 0, child.stdoutFd >= 0 ? child.stdoutFd : 1,
                          child.stderrFd >= 0 ? child.stderrFd : 2};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", "", errno));
  UniqueFd reportRead(fds[0]), reportWrite(fds[1]);

  // Every signal stays blocked from the fork until the child has reset them, so that none of our handlers
  // runs in the child.
  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) execChild(child.path.c_str(), argv.data(), envp.data(), streams, reportWrite.fd, empty);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return util::Fail(util::SysError("fork", "", forkErr));
  // While the parent holds a write end, the read below could not reach end of file after a
  // successful exec.
  reportWrite = UniqueFd();
  Report report;
  if (readReport(reportRead.fd, report)) {
    // The failed child is collected here, as the caller never learns its pid.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return util::Fail(stepError(report, child.path));
  }
  return static_cast<int>(pid);
}

util::Status AwaitExit(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid cannot pass to another process before Reap.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return util::Fail(util::SysError("wait", "", errno));
  }
  return {};
}

util::Result<int> Reap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::Fail(util::SysError("wait", "", errno));
  }
  // This is the raw wait status, to be taken apart with WIFEXITED and its relatives: exit code 3
  // arrives as 768.
  return status;
}

util::Result<PipeEnds> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", "", errno));
  PipeEnds p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&p.read, &p.write}) {
    // If standard input was closed, pipe2 may hand out 0, which would clash with a child's
    // standard streams.
    if (end->fd >= 3) continue;
    auto m = aboveStandard(end->fd);
    if (!m) return std::unexpected(m.error());
    *end = std::move(*m);
  }
  return p;
}

util::Status SetNonblocking(int fd) {
  // The flag belongs to the open file, so duplicates of this descriptor become nonblocking too.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return util::Fail(util::SysError("fcntl", "", errno));
  return {};
}

util::Result<std::size_t> QueuedBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return util::Fail(util::SysError("ioctl", "", errno));
  return static_cast<std::size_t>(n);
}

util::Result<std::vector<bool>> WaitReadable(std::span<const int> fds, std::optional<util::Duration> timeout) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  int ms = -1;
  if (timeout) {
    // Rounded up, so 1.5 ms waits 2 and a tiny remainder does not become a busy loop of zero
    // waits; negative counts as zero, and no timeout stays -1, waiting indefinitely.
    auto whole = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, util::Duration::zero())).count();
    ms = static_cast<int>(std::min<long long>(whole, INT_MAX));
  }
  int n = 0;
  while ((n = ::poll(p.data(), p.size(), ms)) < 0) {
    if (errno != EINTR) return util::Fail(util::SysError("poll", "", errno));
  }
  std::vector<bool> ready(p.size());
  // Hang-up and errors count as ready, so the caller's next read meets them; after a timeout all
  // entries are false.
  for (std::size_t i = 0; i < p.size(); ++i) ready[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return ready;
}

util::Result<Wakeup> Wakeup::Make() {
  auto p = Pipe();
  if (!p) return std::unexpected(p.error());
  return Wakeup(std::move(*p));
}

void Wakeup::Raise() {
  char b = 1;
  while (::write(ends_.write.fd, &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace brev::platform
