#include "platform/detach.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "util/syserr.h"

namespace brev::platform {
namespace {

// What the child or the grandchild reports back when a step fails: which step, and its errno. The pipe it
// travels through closes on exec, so the caller reads end-of-file exactly when the program started.
enum Step : int { kSetsid = 1, kFork, kDescriptors, kChdir, kExec };

struct Report {
  int step = 0;
  int err = 0;
};

[[noreturn]] void failStep(int fd, Step step, int err) {
  Report r{step, err};
  ssize_t n = ::write(fd, &r, sizeof r);
  (void)n;
  ::_exit(127);
}

void defaultSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  // Signals the C library keeps for itself refuse the change; that is harmless.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &sa, nullptr);
  }
}

void closeFrom(unsigned first) {
  if (::close_range(first, ~0U, 0) == 0) return;
  struct rlimit rl {};
  rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
  for (rlim_t fd = first; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// The standard streams on /dev/null, the report pipe on fd 3 (closed by exec), nothing else open.
// Returns the report descriptor, or -1 with errno set.
int arrangeDescriptors(int devNull, int reportFd) {
  // Both move above the standard streams first, since either may sit on 0, 1 or 2.
  int w = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 10);
  int n = ::fcntl(devNull, F_DUPFD_CLOEXEC, 10);
  if (w < 0 || n < 0) return -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(n, fd) < 0) return -1;
  }
  if (::dup2(w, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) return -1;
  closeFrom(4);
  return 3;
}

// The grandchild: only async-signal-safe calls from here to the exec.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, char* const* envp, int devNull, int reportFd,
                                const sigset_t& emptyMask) {
  defaultSignals();
  int fd = arrangeDescriptors(devNull, reportFd);
  if (fd < 0) failStep(reportFd, kDescriptors, errno);
  if (::chdir("/") != 0) failStep(fd, kChdir, errno);
  ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
  ::execve(path, argv, envp);
  failStep(fd, kExec, errno);
}

// The first child: a new session, then the grandchild, then gone.
[[noreturn]] void detachChild(const char* path, char* const* argv, char* const* envp, int devNull, int reportFd,
                              const sigset_t& emptyMask) {
  if (::setsid() < 0) failStep(reportFd, kSetsid, errno);
  pid_t pid = ::fork();
  if (pid < 0) failStep(reportFd, kFork, errno);
  if (pid == 0) becomeProgram(path, argv, envp, devNull, reportFd, emptyMask);
  ::_exit(0);
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

util::Error stepError(const Report& r, const std::string& path) {
  switch (r.step) {
    case kSetsid: return util::SysError("setsid", "", r.err);
    case kFork: return util::SysError("fork", "", r.err);
    case kDescriptors: return util::SysError("arranging descriptors for", path, r.err);
    case kChdir: return util::SysError("chdir", "/", r.err);
    default: return util::SysError("exec", path, r.err);
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the report until end-of-file; false when none came (the program started).
bool readReport(int fd, Report& r) {
  char* p = reinterpret_cast<char*>(&r);
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof r;
}

}  // namespace

util::Status StartDetached(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  // Everything the children need is made before the fork: after it, they may not allocate.
  std::vector<char*> cArgv = cStrings(argv);
  std::vector<char*> cEnv = cStrings(env);
  Fd devNull{::open("/dev/null", O_RDWR | O_CLOEXEC)};
  if (devNull.fd < 0) return util::Fail(util::SysError("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", "", errno));
  Fd readEnd{fds[0]};
  Fd writeEnd{fds[1]};

  // No handler of this process may run in the children before their signals are reset.
  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) detachChild(path.c_str(), cArgv.data(), cEnv.data(), devNull.fd, writeEnd.fd, empty);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return util::Fail(util::SysError("fork", "", forkErr));
  ::close(std::exchange(writeEnd.fd, -1));

  Report report;
  bool failed = readReport(readEnd.fd, report);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed) return util::Fail(stepError(report, path));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::Fail("starting " + path + ": the detaching child failed");
  return {};
}

}  // namespace brev::platform
