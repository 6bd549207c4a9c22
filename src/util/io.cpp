#include "util/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/syserr.h"

namespace brev::util {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The system's own wording, with its errno kept so that a broken pipe can be told apart.
      int e = errno;
      return Fail(Error::Typed(SysErrno{e}, std::string("write: ") + std::strerror(e)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    int e = errno;
    return Fail(Error::Typed(SysErrno{e}, std::string("read: ") + std::strerror(e)));
  }
}

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data.size() - pos);
  std::memcpy(buf.data(), data.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace brev::util
