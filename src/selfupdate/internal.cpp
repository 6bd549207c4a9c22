#include "selfupdate/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "util/path.h"
#include "util/syserr.h"

namespace brev::selfupdate::detail {

util::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return util::Fail(util::SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

util::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto st = atomicfile::PrivateDir(atomicfile::DirOf(path)); !st) return st;
  return atomicfile::Write(path, "." + std::string(util::BaseName(path)) + ".tmp.*", data, mode);
}

}  // namespace brev::selfupdate::detail
