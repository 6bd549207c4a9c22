#include "platform/detach.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/childsetup.h"
#include "platform/files.h"
#include "util/syserr.h"

namespace brev::platform {
namespace {

using namespace childsetup;

// The grandchild: only async-signal-safe calls from here to the exec.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, char* const* envp, int devNull, int reportFd,
                                const sigset_t& emptyMask) {
  defaultSignals();
  restoreStartCoreLimit();
  int fd = arrangeDescriptors(devNull, devNull, devNull, reportFd);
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

}  // namespace

util::Status StartDetached(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  // Everything the children need is made before the fork: after it, they may not allocate.
  std::vector<char*> cArgv = cStrings(argv);
  std::vector<char*> cEnv = cStrings(env);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.fd < 0) return util::Fail(util::SysError("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", "", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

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
  writeEnd = UniqueFd();

  Report report;
  bool failed = readReport(readEnd.fd, report);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed) return util::Fail(stepError(report, path));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Fail("starting " + path + ": the detaching child failed");
  }
  return {};
}

}  // namespace brev::platform
