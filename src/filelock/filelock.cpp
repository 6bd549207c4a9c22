#include "filelock/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "util/syserr.h"

namespace brev::filelock {

namespace {

// Open-file-description locks: unlike classic record locks they exclude a second open of the file in the
// same process and are not dropped when some other descriptor of the file is closed.
int lockFirstByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

Release& Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Release::operator()() {
  if (fd_ < 0) return;
  lockFirstByte(fd_, F_UNLCK);
  ::close(fd_);
  fd_ = -1;
}

util::Result<Release> TryAcquire(std::string_view pathView) {
  const std::string path(pathView);
  if (auto dir = atomicfile::PrivateDir(atomicfile::DirOf(path)); !dir) return util::Fail(dir.error());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return util::Fail(util::SysError("open", path, errno));
  if (lockFirstByte(fd, F_WRLCK) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return util::Fail(ErrLockHeld);
    return util::Fail(util::SysError("lock", path, err));
  }
  return Release(fd);
}

util::Result<Release> Acquire(std::string_view path, util::Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto r = TryAcquire(path);
    if (r || !r.error().Is(ErrLockHeld) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brev::filelock
