#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"
#include "util/syserr.h"

namespace brev::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

namespace {

// An error with a reason of our own that still carries the errno it stands for.
util::Error withErrno(std::string message, int code) { return util::Error::Typed(util::SysErrno{code}, std::move(message)); }

}  // namespace

util::Result<UniqueFd> OpenRegularFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return util::Fail(withErrno("open " + path + ": is a symbolic link", ELOOP));
    return util::Fail(util::SysError("open", path, errno));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Fail(util::SysError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail(withErrno("open " + path + ": not a regular file", EINVAL));
  // Reads block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

util::Result<util::SecretString> ReadStateFile(const std::string& path, std::size_t maxBytes) {
  auto file = OpenRegularFile(path);
  if (!file) return util::Fail(file.error());
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) return util::Fail(util::SysError("open", path, errno));
  if (st.st_uid != ::geteuid()) {
    return util::Fail(withErrno(util::Sprintf("open %s: owned by another user (uid %d)", path, st.st_uid), EPERM));
  }
  util::SecretString out;
  // One byte more than allowed tells a file at the limit from a larger one, whatever its size claims.
  out.resize(maxBytes + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file->fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::SysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) {
    return util::Fail(withErrno(util::Sprintf("read %s: larger than %d bytes", path, maxBytes), EFBIG));
  }
  out.resize(got);
  out.shrink_to_fit();
  return out;
}

util::Result<DirOwner> InspectDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DirOwner{};
    return util::Fail(util::SysError("stat", path, errno));
  }
  return DirOwner{true, st.st_uid, static_cast<mode_t>(st.st_mode & 07777), S_ISDIR(st.st_mode)};
}

uid_t EffectiveUser() { return ::geteuid(); }

util::Result<util::SecretString> ReadRegularFile(const std::string& path, std::size_t limit) {
  auto file = OpenRegularFile(path);
  if (!file) return util::Fail(file.error());
  util::SecretString content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      util::Wipe(buf, sizeof buf);
      return util::Fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      util::Wipe(buf, sizeof buf);
      return util::Fail("read " + path + ": file too large");
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  util::Wipe(buf, sizeof buf);
  return content;
}

}  // namespace brev::platform
