#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <limits>
#include <cstdlib>

#include "platform/childsetup.h"

extern char** environ;

namespace brev::platform {

void KeepMemoryPrivate() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  childsetup::keepStartCoreLimit();
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return;
  core.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &core);
}

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one: those below are open by now.
    int got = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (got != fd) {
      if (got >= 0) ::close(got);
      ::_exit(1);  // nowhere to report to, and any file opened later would take this number
    }
  }
}

bool stdinIsTerminal() { return ::isatty(0) == 1; }

namespace {

// Whether descriptors a and b of one regular file share their open file: a lock of an open file (not of the
// process) taken through a on a byte far past any data does not stand in the way of b only then. The lock
// is dropped again at once; nothing is read or written.
bool shareOpenFile(int a, int b) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = std::numeric_limits<off_t>::max() - 1;
  lock.l_len = 1;
  if (::fcntl(a, F_OFD_SETLK, &lock) != 0) return false;
  struct flock probe = lock;
  bool shared = ::fcntl(b, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
  lock.l_type = F_UNLCK;
  (void)::fcntl(a, F_OFD_SETLK, &lock);
  return shared;
}

}  // namespace

bool stdoutIsStderr() {
  struct stat out {};
  struct stat err {};
  if (::fstat(1, &out) != 0 || ::fstat(2, &err) != 0) return false;
  if (out.st_dev != err.st_dev || out.st_ino != err.st_ino) return false;
  return !S_ISREG(out.st_mode) || shareOpenFile(1, 2);
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string HomeDir() {
  // $HOME first, as the user's shell sees it; then the password database.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && pw.pw_dir != nullptr) {
    return pw.pw_dir;
  }
  return "";
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace brev::platform
