#include "platform/childsetup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "util/syserr.h"

namespace brev::platform::childsetup {

void failStep(int fd, Step step, int err) {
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

namespace {

// Written once at start, before any thread or child exists; only read after.
struct rlimit startCoreLimit {};
bool startCoreLimitKept = false;

}  // namespace

void keepStartCoreLimit() { startCoreLimitKept = ::getrlimit(RLIMIT_CORE, &startCoreLimit) == 0; }

void restoreStartCoreLimit() {
  if (startCoreLimitKept) ::setrlimit(RLIMIT_CORE, &startCoreLimit);
}

namespace {

void closeFrom(unsigned first) {
  if (::close_range(first, ~0U, 0) == 0) return;
  struct rlimit rl {};
  rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
  for (rlim_t fd = first; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

int arrangeDescriptors(int in, int out, int err, int reportFd) { return arrangeDescriptors(in, out, err, reportFd, -1); }

int arrangeDescriptors(int in, int out, int err, int reportFd, int program) {
  // Everything moves above the standard streams first, since any of them may sit on 0 to 4.
  int moved[5];
  const int from[5] = {in, out, err, reportFd, program};
  int count = program >= 0 ? 5 : 4;
  for (int i = 0; i < count; ++i) {
    moved[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, 10);
    if (moved[i] < 0) return -1;
  }
  // dup2 clears close-on-exec on the copy: the program's descriptor stays open across the exec.
  for (int fd = 0; fd < count; ++fd) {
    if (::dup2(moved[fd], fd) < 0) return -1;
  }
  if (::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) return -1;
  closeFrom(static_cast<unsigned>(count));
  return 3;
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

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

util::Error stepError(const Report& r, const std::string& path) {
  switch (r.step) {
    case kSetsid: return util::SysError("setsid", "", r.err);
    case kFork: return util::SysError("fork", "", r.err);
    case kDescriptors: return util::SysError("arranging descriptors for", path, r.err);
    case kChdir: return util::SysError("chdir", "/", r.err);
    default: return util::SysError("exec", path, r.err);
  }
}

}  // namespace brev::platform::childsetup
