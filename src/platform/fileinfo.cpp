/*
 * Turns stat results into a FileInfo, by path or by open descriptor, and fills buffers from a
 * descriptor. Looking at a path and then at the opened file lets a caller compare the two with
 * sameFile.
 */
#include "platform/fileinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brev::platform {

namespace {

// The mask drops the file type and keeps setuid, setgid and sticky with the rwx bits: 0100644
// becomes 0644.
FileInfo infoOf(const struct stat& st) {
  return FileInfo{
      .regular = S_ISREG(st.st_mode),
      .symlink = S_ISLNK(st.st_mode),
      .mode = static_cast<std::uint32_t>(st.st_mode & 07777),
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
  };
}

}  // namespace

util::Result<FileInfo> LookAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::Fail("lstat " + path + ": " + std::strerror(errno));
  return infoOf(st);
}

util::Result<FileInfo> LookAtOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Fail(std::string("fstat: ") + std::strerror(errno));
  return infoOf(st);
}

// A count below buf.size() means the file ended early, which is not an error here.
util::Result<std::size_t> ReadFull(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace brev::platform
