#include "filelock/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "platform/checkedopen.h"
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

util::Result<Release> AcquireOpen(platform::UniqueFd file, std::string_view shown, util::Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (lockFirstByte(file.fd, F_WRLCK) == 0) return Release(std::exchange(file.fd, -1));
    int err = errno;
    if (err != EAGAIN && err != EACCES) return util::Fail(util::SysError("lock", shown, err));
    if (std::chrono::steady_clock::now() >= deadline) return util::Fail(ErrLockHeld);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

util::Result<platform::UniqueFd> openLockFile(std::string_view pathView) {
  const std::string path(pathView);
  if (auto dir = atomicfile::PrivateDir(atomicfile::DirOf(path)); !dir) return util::Fail(dir.error());
  return platform::OpenChecked(path, platform::Expect{.maxBytes = kMaxLockFile, .create = true,
                                                      .fix = "move it out of the way (brev makes it again)"});
}

}  // namespace

util::Result<Release> TryAcquire(std::string_view path) { return Acquire(path, util::Duration::zero()); }

util::Result<Release> Acquire(std::string_view path, util::Duration wait) {
  auto file = openLockFile(path);
  if (!file) return util::Fail(file.error());
  return AcquireOpen(std::move(*file), path, wait);
}

}  // namespace brev::filelock
