#include "platform/platform.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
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

// Whether descriptors a and b share one open file (what 2>&1 makes), so that they share its offset: the
// kernel compares them. Where it cannot (no such call), two descriptors whose status flags or offsets
// differ are two opens; alike in both, they count as one.
bool shareOpenFile(int a, int b) {
  const pid_t self = ::getpid();
  long same = ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b);
  if (same >= 0) return same == 0;
  int flagsA = ::fcntl(a, F_GETFL), flagsB = ::fcntl(b, F_GETFL);
  return flagsA == flagsB && ::lseek(a, 0, SEEK_CUR) == ::lseek(b, 0, SEEK_CUR);
}

// Whether the descriptor appends: each write lands at the end of the file, whatever any other open did.
bool appends(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

}  // namespace

bool stdoutIsStderr() {
  struct stat out {};
  struct stat err {};
  if (::fstat(1, &out) != 0 || ::fstat(2, &err) != 0) return false;
  if (out.st_dev != err.st_dev || out.st_ino != err.st_ino) return false;
  if (!S_ISREG(out.st_mode)) return true;
  // A regular file is one stream when both descriptors append to it (two opens with >>) or share one open.
  return (appends(1) && appends(2)) || shareOpenFile(1, 2);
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
