#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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

util::Result<UniqueFd> OpenRegularFile(const std::string& path) {
  auto failure = [&](std::string_view why) { return util::Fail("open " + path + ": " + std::string(why)); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return failure("is a symbolic link");
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return failure(why);
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  // Reads block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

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
